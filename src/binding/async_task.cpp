#include "binding/async_task.h"

#include <memory>
#include <optional>
#include <utility>

#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/task_queue.h"
#include "binding/task_watch.h"
#include "ops/buffers.h"
#include "ops/diff_files.h"
#include "ops/patch_files.h"
#include "ops/verify_patch_files.h"

namespace bindelta {

namespace {

using task_watch::Running;
using task_watch::Watch;

// Lives from the call to its completion. Held by the queue while it waits
// and runs, and by the task's thread-safe function until that closes.
struct TaskWork final : QueuedJob {
  Task task;
  PlainOptions options;
  std::shared_ptr<Watch> watch;
  std::shared_ptr<Running> running;
  napi_ref done = nullptr;  // lib/'s settle function; null once it is called
  // Empty until the job has run; then the verify answer (false for the
  // other tasks) or the operation's error.
  std::optional<OpResult<bool>> result;
  bool aborted = false;  // the operation gave up because its Control stopped

  // Runs the operation; what it throws becomes its failure.
  void run() override;
  void ended() override;
  void run_operation();
};

// The marker of the last call through the thread-safe function: the job has
// run and `result` is set.
char job_done_marker;
void* const kJobDone = &job_done_marker;

// ---------------------------------------------------------------------------
// The task's steps

template <class Outcome>
void keep(TaskWork& record, Outcome outcome, bool answer) {
  if (outcome) {
    record.result = OpResult<bool>(answer);
  } else {
    record.aborted = outcome.error().kind() == IoErrorKind::Aborted;
    record.result = OpResult<bool>(std::move(outcome).error());
  }
}

// The directory the call's relative paths start from is held only while
// the job may still use it: it is closed before the promise settles.
void release_base(PlainOptions& options) {
  options.diff.base = PathBase();
  options.patch.base = PathBase();
}

// On a thread of the queue; no Node-API call but the wake-ups.
void TaskWork::run() {
  try {
    run_operation();
  } catch (...) {
    // Nothing thrown leaves this thread: the task fails with it.
    result = OpResult<bool>(error_from_exception());
  }
  release_base(options);
}

void TaskWork::run_operation() {
  Control* control = &watch->control;
  if (control->stopped()) {
    // Stopped while it waited: the environment is going away.
    aborted = true;
    result = OpResult<bool>(AddonError(bindelta::aborted()));
  } else if (task.in_memory) {
    // Only this task holds the inputs, so nothing else can change or free
    // them while it runs.
    auto run_on_bytes = [&]() -> IoResult<ByteBuffer> {
      if (task.kind == TaskKind::Diff) {
        DiffOptions diff_options = options.diff;
        diff_options.control = control;
        return diff_buffers(task.first.bytes(), task.second.bytes(), diff_options);
      }
      PatchOptions patch_options = options.patch;
      patch_options.control = control;
      return patch_buffers(task.first.bytes(), task.second.bytes(), patch_options);
    };
    IoResult<ByteBuffer> outcome = run_on_bytes();
    task.first = ByteBuffer();
    task.second = ByteBuffer();
    if (outcome) task.output = std::move(*outcome);
    keep(*this, std::move(outcome), false);
  } else {
    switch (task.kind) {
      case TaskKind::Diff: {
        DiffOptions diff_options = options.diff;
        diff_options.control = control;
        keep(*this, diff_files(task.old_path, task.new_path, task.patch_path, diff_options), false);
        break;
      }
      case TaskKind::Patch: {
        PatchOptions patch_options = options.patch;
        patch_options.control = control;
        if (task.patch_descriptor.valid()) {
          keep(*this,
               patch_descriptor(task.old_path, task.new_path, std::move(task.patch_descriptor), task.patch_path,
                                patch_options),
               false);
          // A stop ends the patch's input too, and the operation may see that
          // end (a truncated patch) before it sees the stop.
          if (!result->ok() && control->stopped()) aborted = true;
        } else {
          keep(*this, patch_files(task.old_path, task.new_path, task.patch_path, patch_options), false);
        }
        break;
      }
      case TaskKind::VerifyPatch: {
        PatchOptions patch_options = options.patch;
        patch_options.control = control;
        IoResult<bool> outcome = verify_patch_files(task.old_path, task.new_path, task.patch_path, patch_options);
        const bool answer = outcome && *outcome;
        keep(*this, std::move(outcome), answer);
        break;
      }
    }
  }
}

void TaskWork::ended() {
  {
    std::lock_guard<std::mutex> lock(watch->mutex);
    if (watch->wake != nullptr) napi_call_threadsafe_function(watch->wake, kJobDone, napi_tsfn_nonblocking);
  }
  running->job_ended();
}

// Hands the job's outcome to lib/'s settle function: done(error, value,
// aborted).
OpResult<> settle(napi_env env, TaskWork& record) {
  napi_value done = nullptr;
  napi_value undefined = nullptr;
  napi_status status = napi_get_reference_value(env, record.done, &done);
  napi_delete_reference(env, std::exchange(record.done, nullptr));
  if (status == napi_ok) status = napi_get_undefined(env, &undefined);
  if (status != napi_ok || done == nullptr) {
    return napi_error(status != napi_ok ? status : napi_generic_failure, "Settle promise failed");
  }

  OpResult<bool>& outcome = *record.result;
  napi_value args[3] = {undefined, undefined, nullptr};
  if (outcome) {
    OpResult<napi_value> value = record.task.in_memory ? make_buffer(env, std::move(record.task.output))
                                 : record.task.kind == TaskKind::VerifyPatch ? make_boolean(env, *outcome)
                                                                             : make_undefined(env);
    if (value) {
      args[1] = *value;
    } else {
      args[0] = create_js_error(env, std::move(value).error());
    }
  } else {
    args[0] = create_js_error(env, std::move(outcome).error());
  }
  BD_ASSIGN(args[2], make_boolean(env, !outcome && record.aborted));
  napi_value ignored = nullptr;
  status = napi_call_function(env, undefined, done, 3, args, &ignored);
  if (status != napi_ok) return napi_error(status, "Settle promise failed");
  return {};
}

// The job has run: the last reports, then the outcome goes to lib/.
// Everything that watched the task ends here; the record goes when its
// thread-safe function has closed.
void complete_task(napi_env env, TaskWork& record) {
  if (record.done == nullptr) return;
  // The last reports (the end of every phase) come before the task
  // settles, and none after.
  if (record.result->ok()) task_watch::report(env, *record.watch);
  task_watch::detach(env, *record.watch, *record.running);
  auto settled = settle(env, record);
  if (!settled) throw_js_error(env, std::move(settled).error());
}

// Undoes what start_task set up for a task that will never run.
void unwatch(napi_env env, TaskWork& record) {
  task_watch::detach(env, *record.watch, *record.running);
  if (record.done != nullptr) napi_delete_reference(env, std::exchange(record.done, nullptr));
}

// cancel() while the job still waits for a thread: it is taken out of the
// queue and never runs; lib/ settles the call.
bool take_out_of_queue(napi_env env, TaskWork& record) {
  if (record.done == nullptr || !record.running->unqueue(*record.watch)) return false;
  release_base(record.options);
  unwatch(env, record);
  return true;
}

// The task's thread-safe function: progress wake-ups and the job's end, on
// the JavaScript thread (no env while it closes).
void on_call(napi_env env, napi_value /*js_callback*/, void* context, void* data) noexcept {
  if (env == nullptr) return;
  auto& record = *static_cast<TaskWork*>(context);
  guarded_void(env, [&] {
    if (data == kJobDone) {
      complete_task(env, record);
    } else if (record.done != nullptr) {
      task_watch::on_wake(env, *record.watch);
    }
  });
}

void on_closed(napi_env /*env*/, void* data, void* /*hint*/) noexcept {
  auto* record = static_cast<std::shared_ptr<TaskWork>*>(data);
  {
    std::lock_guard<std::mutex> lock((*record)->watch->mutex);
    (*record)->watch->wake = nullptr;
  }
  delete record;
}

// The thread-safe function that brings the task back to the JavaScript
// thread; it keeps the event loop alive until the task completes.
OpResult<> make_wake(napi_env env, const std::shared_ptr<TaskWork>& record) {
  Watch& watch = *record->watch;
  napi_value name = nullptr;
  napi_status status = napi_create_string_utf8(env, "bindelta task", NAPI_AUTO_LENGTH, &name);
  auto* kept = new std::shared_ptr<TaskWork>(record);
  napi_threadsafe_function wake = nullptr;
  if (status == napi_ok) {
    status = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, kept, on_closed, record.get(), on_call,
                                             &wake);
  }
  if (status != napi_ok) {
    delete kept;
    return napi_error(status, "Create async work failed in async_work::run");
  }
  std::lock_guard<std::mutex> lock(watch.mutex);
  watch.wake = wake;
  return {};
}

}  // namespace

OpResult<napi_value> start_task(napi_env env, Task task, const PlainOptions& options, napi_value report,
                                napi_value done) {
  auto record = std::make_shared<TaskWork>();
  record->task = std::move(task);
  record->options = options;
  record->watch = std::make_shared<Watch>();
  record->watch->on_stop = std::move(record->task.on_stop);
  record->running = task_watch::running_of(env);
  BD_ASSIGN(napi_value cancel, task_watch::make_cancel(env, record->watch));

  napi_status status = napi_create_reference(env, done, 1, &record->done);
  if (status == napi_ok && report != nullptr) status = napi_create_reference(env, report, 1, &record->watch->report);
  if (status != napi_ok) {
    unwatch(env, *record);
    return napi_error(status, "Failed to set up the task's callbacks");
  }
  record->running->tasks.insert(record->watch.get());

  auto made = make_wake(env, record);
  if (!made) {
    unwatch(env, *record);
    return std::move(made).error();
  }

  TaskWork* raw = record.get();
  record->watch->job = raw;
  record->watch->unqueued = [raw](napi_env on) { return take_out_of_queue(on, *raw); };
  record->running->job_queued();
  if (!TaskQueue::shared().push(record)) {
    record->running->job_ended();
    record->watch->job = nullptr;
    unwatch(env, *record);
    return napi_error(napi_generic_failure, "Queue async work failed in async_work::run");
  }
  return cancel;
}

}  // namespace bindelta

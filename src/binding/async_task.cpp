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
  TaskOptions options;
  std::shared_ptr<Watch> watch;
  std::shared_ptr<Running> running;
  napi_deferred deferred = nullptr;  // null once the promise is settled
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
void release_base(TaskOptions& options) {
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

// Takes the exception that user code left pending (a throwing `reason`
// getter); null when there is none. The host reports such a failure with
// one status or another, so only the pending exception tells.
napi_value take_exception(napi_env env) {
  napi_value thrown = nullptr;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending &&
      napi_get_and_clear_last_exception(env, &thrown) == napi_ok) {
    return thrown;
  }
  return nullptr;
}

// The value a failure to make a rejection value stands for: what user code
// threw meanwhile, or the module's error.
napi_value rejection_value(napi_env env, AddonError error) {
  if (napi_value thrown = take_exception(env)) return thrown;
  return create_js_error(env, std::move(error));
}

// The AbortError of an aborted task, or what reading the signal threw.
napi_value signal_abort_error(napi_env env, Watch& watch) {
  napi_value signal = nullptr;
  if (watch.signal != nullptr) napi_get_reference_value(env, watch.signal, &signal);
  OpResult<napi_value> error = task_watch::make_signal_abort_error(env, signal);
  if (!error) return rejection_value(env, std::move(error).error());
  return *error;
}

OpResult<> reject(napi_env env, TaskWork& record, napi_value error) {
  napi_status rejected = napi_reject_deferred(env, std::exchange(record.deferred, nullptr), error);
  if (rejected != napi_ok) return napi_error(rejected, "Reject promise failed");
  return {};
}

// Settles the promise of a job that has run; the failure to settle it when
// that fails. A throw of onProgress rejects the promise with what it threw,
// unless a diff or a patch got its output in place all the same: a rejected
// call never leaves a new target behind. A verification has no output, so
// a throw rejects it whenever it came.
OpResult<> settle(napi_env env, TaskWork& record) {
  Watch& watch = *record.watch;
  OpResult<bool>& outcome = *record.result;
  if (watch.thrown != nullptr && (!outcome || record.task.kind == TaskKind::VerifyPatch)) {
    napi_value holder = nullptr;
    napi_value thrown = nullptr;
    napi_get_reference_value(env, watch.thrown, &holder);
    napi_get_element(env, holder, 0, &thrown);
    return reject(env, record, thrown);
  }
  if (!outcome && record.aborted) return reject(env, record, signal_abort_error(env, watch));
  if (!outcome) return reject(env, record, create_js_error(env, std::move(outcome).error()));

  OpResult<napi_value> value = record.task.in_memory                  ? make_buffer(env, std::move(record.task.output))
                               : record.task.kind == TaskKind::VerifyPatch ? make_boolean(env, *outcome)
                                                                         : make_undefined(env);
  if (!value) return reject(env, record, create_js_error(env, std::move(value).error()));
  napi_status resolved = napi_resolve_deferred(env, std::exchange(record.deferred, nullptr), *value);
  if (resolved != napi_ok) return napi_error(resolved, "Resolve promise failed");
  return {};
}

void release_refs(napi_env env, Watch& watch) {
  for (napi_ref* ref : {&watch.signal, &watch.thrown}) {
    if (*ref != nullptr) napi_delete_reference(env, *ref);
    *ref = nullptr;
  }
}

// The job has run: the last reports, then the promise settles. Everything
// that watched the task ends here; the record goes when its thread-safe
// function has closed.
void complete_task(napi_env env, TaskWork& record) {
  if (record.deferred == nullptr) return;
  // The last reports (the end of every phase) come before the promise
  // settles, and none after.
  if (record.result->ok()) task_watch::report(env, *record.watch);
  task_watch::detach(env, *record.watch, *record.running);
  auto settled = settle(env, record);
  release_refs(env, *record.watch);
  if (!settled) throw_js_error(env, std::move(settled).error());
}

// The signal aborted while the job still waited for a thread: it is taken
// out of the queue and the promise rejects at once.
void settle_unqueued(napi_env env, TaskWork& record) {
  if (record.deferred == nullptr || !record.running->unqueue(*record.watch)) return;
  release_base(record.options);
  task_watch::detach(env, *record.watch, *record.running);
  auto settled = reject(env, record, signal_abort_error(env, *record.watch));
  release_refs(env, *record.watch);
  if (!settled) throw_js_error(env, std::move(settled).error());
}

// The task's thread-safe function: progress wake-ups and the job's end, on
// the JavaScript thread (no env while it closes).
void on_call(napi_env env, napi_value /*js_callback*/, void* context, void* data) noexcept {
  if (env == nullptr) return;
  auto& record = *static_cast<TaskWork*>(context);
  guarded_void(env, [&] {
    if (data == kJobDone) {
      complete_task(env, record);
    } else if (record.deferred != nullptr) {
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
OpResult<> make_wake(napi_env env, const std::shared_ptr<TaskWork>& record, napi_value promise) {
  Watch& watch = *record->watch;
  napi_value name = nullptr;
  napi_status status = napi_create_string_utf8(env, "bindelta task", NAPI_AUTO_LENGTH, &name);
  auto* kept = new std::shared_ptr<TaskWork>(record);
  napi_threadsafe_function wake = nullptr;
  if (status == napi_ok) {
    status = napi_create_threadsafe_function(env, nullptr, promise, name, 0, 1, kept, on_closed, record.get(), on_call,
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

// Sets up what watches a task about to be queued.
OpResult<> watch_task(napi_env env, TaskWork& record) {
  Watch& watch = *record.watch;
  if (record.options.signal != nullptr) BD_TRY(task_watch::listen(env, record.watch, record.options.signal));
  if (record.options.on_progress != nullptr) {
    napi_status status = napi_create_reference(env, record.options.on_progress, 1, &watch.on_progress);
    if (status != napi_ok) return napi_error(status, "Failed to set up the progress reports");
  }
  record.running->tasks.insert(&watch);
  return {};
}

// Undoes watch_task and make_wake for a task that will not be queued.
void unwatch(napi_env env, TaskWork& record) {
  task_watch::detach(env, *record.watch, *record.running);
  release_refs(env, *record.watch);
}

}  // namespace

OpResult<napi_value> start_task(napi_env env, Task task, const TaskOptions& options, napi_value* stopper) {
  napi_value undefined = nullptr;
  napi_status status = napi_get_undefined(env, &undefined);
  if (status != napi_ok) return napi_error(status, "Get undefined failed in async_work::run");

  auto record = std::make_shared<TaskWork>();
  record->task = std::move(task);
  record->options = options;
  napi_value promise = nullptr;
  status = napi_create_promise(env, &record->deferred, &promise);
  if (status != napi_ok) return napi_error(status, "Create promise failed in async_work::run");

  // From here on, what user code throws (the signal's getters, its
  // addEventListener) rejects the promise.
  auto reject_with = [&](AddonError error) -> OpResult<napi_value> {
    BD_TRY(reject(env, *record, rejection_value(env, std::move(error))));
    return promise;
  };

  // An aborted signal: rejected at once, nothing started.
  if (options.signal != nullptr) {
    auto aborted = task_watch::get_property(env, options.signal, "aborted");
    if (!aborted) return reject_with(std::move(aborted).error());
    bool is_aborted = false;
    napi_get_value_bool(env, *aborted, &is_aborted);
    if (is_aborted) {
      auto error = task_watch::make_signal_abort_error(env, options.signal);
      if (!error) return reject_with(std::move(error).error());
      status = napi_reject_deferred(env, std::exchange(record->deferred, nullptr), *error);
      if (status != napi_ok) return napi_error(status, "Reject AbortError failed");
      return promise;
    }
  }

  record->watch = std::make_shared<Watch>(record->task.kind);
  record->watch->on_stop = std::move(record->task.on_stop);
  record->running = task_watch::running_of(env);
  auto watched = watch_task(env, *record);
  if (!watched) {
    if (napi_value thrown = take_exception(env)) {
      unwatch(env, *record);
      BD_TRY(reject(env, *record, thrown));
      return promise;
    }
    unwatch(env, *record);
    return std::move(watched).error();
  }
  // The options' values are not needed beyond this call.
  record->options.signal = nullptr;
  record->options.on_progress = nullptr;

  auto made = make_wake(env, record, promise);
  if (!made) {
    unwatch(env, *record);
    return std::move(made).error();
  }

  napi_value stop = nullptr;
  if (stopper != nullptr) {
    auto made_stopper = task_watch::make_stopper(env, record->watch);
    if (!made_stopper) {
      unwatch(env, *record);
      return std::move(made_stopper).error();
    }
    stop = *made_stopper;
  }

  TaskWork* raw = record.get();
  record->watch->job = raw;
  record->watch->unqueued = [raw](napi_env on) { settle_unqueued(on, *raw); };
  record->running->job_queued();
  if (!TaskQueue::shared().push(record)) {
    record->running->job_ended();
    record->watch->job = nullptr;
    unwatch(env, *record);
    return napi_error(napi_generic_failure, "Queue async work failed in async_work::run");
  }
  if (stopper != nullptr) *stopper = stop;
  return promise;
}

}  // namespace bindelta

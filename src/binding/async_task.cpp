#include "binding/async_task.h"

#include <memory>
#include <optional>
#include <utility>

#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/task_watch.h"
#include "ops/diff_files.h"
#include "ops/patch_files.h"
#include "ops/verify_patch_files.h"

namespace bindelta {

namespace {

using task_watch::Running;
using task_watch::Watch;

// Lives from queueing to completion; the host holds it as the work's data.
struct TaskWork {
  Task task;
  TaskOptions options;
  std::shared_ptr<Watch> watch;
  std::shared_ptr<Running> running;
  napi_deferred deferred = nullptr;
  // Empty until the worker step has run; then the verify answer (false for
  // the other tasks) or the operation's error.
  std::optional<OpResult<bool>> result;
  bool aborted = false;  // the operation gave up because its Control stopped
  napi_async_work work = nullptr;
};

// ---------------------------------------------------------------------------
// The task's steps

void execute_task(napi_env /*env*/, void* data) {
  auto* record = static_cast<TaskWork*>(data);
  const Task& task = record->task;
  Control* control = &record->watch->control;
  switch (task.kind) {
    case TaskKind::Diff: {
      DiffOptions options = record->options.diff;
      options.control = control;
      IoResult<> outcome = diff_files(task.old_path, task.new_path, task.patch_path, options);
      if (outcome) {
        record->result = OpResult<bool>(false);
      } else {
        record->aborted = outcome.error().kind() == IoErrorKind::Aborted;
        record->result = OpResult<bool>(std::move(outcome).error());
      }
      break;
    }
    case TaskKind::Patch: {
      PatchOptions options = record->options.patch;
      options.control = control;
      IoResult<> outcome = patch_files(task.old_path, task.new_path, task.patch_path, options);
      if (outcome) {
        record->result = OpResult<bool>(false);
      } else {
        record->aborted = outcome.error().kind() == IoErrorKind::Aborted;
        record->result = OpResult<bool>(std::move(outcome).error());
      }
      break;
    }
    case TaskKind::VerifyPatch: {
      PatchOptions options = record->options.patch;
      options.control = control;
      IoResult<bool> outcome = verify_patch_files(task.old_path, task.new_path, task.patch_path, options);
      if (outcome) {
        record->result = OpResult<bool>(*outcome);
      } else {
        record->aborted = outcome.error().kind() == IoErrorKind::Aborted;
        record->result = OpResult<bool>(std::move(outcome).error());
      }
      break;
    }
  }
}

// The AbortError of a task the host cancelled before it ran.
OpResult<napi_value> make_abort_error(napi_env env) {
  napi_value error = create_js_error(env, AddonError(Status::Cancelled, "AbortError"));
  napi_value name = nullptr;
  napi_status status = napi_create_string_utf8(env, "AbortError", NAPI_AUTO_LENGTH, &name);
  if (status != napi_ok) {
    return napi_error(status, "Failed to convert the text `AbortError` into a JavaScript string");
  }
  status = napi_set_named_property(env, error, "name", name);
  if (status != napi_ok) return napi_error(status, "Failed to set the name of the AbortError");
  return error;
}

// Settles the promise; the failure to settle it when that fails.
OpResult<> settle(napi_env env, napi_status status, TaskWork& record) {
  napi_deferred deferred = record.deferred;
  auto reject = [&](napi_value error, const char* reason) -> OpResult<> {
    napi_status rejected = napi_reject_deferred(env, deferred, error);
    if (rejected != napi_ok) return napi_error(rejected, reason);
    return {};
  };

  if (status == napi_cancelled) {
    BD_ASSIGN(napi_value error, make_abort_error(env));
    return reject(error, "Reject AbortError failed");
  }
  if (status != napi_ok) {
    return reject(create_js_error(env, AddonError(status_from_napi(status), "")), "Reject promise failed");
  }
  Watch& watch = *record.watch;
  if (watch.thrown != nullptr) {
    napi_value holder = nullptr;
    napi_value thrown = nullptr;
    napi_get_reference_value(env, watch.thrown, &holder);
    napi_get_element(env, holder, 0, &thrown);
    napi_delete_reference(env, watch.thrown);
    watch.thrown = nullptr;
    return reject(thrown, "Reject promise failed");
  }
  OpResult<bool>& outcome = *record.result;
  if (!outcome && record.aborted) {
    napi_value signal = nullptr;
    if (watch.signal != nullptr) napi_get_reference_value(env, watch.signal, &signal);
    OpResult<napi_value> error = task_watch::make_signal_abort_error(env, signal);
    if (!error) return reject(create_js_error(env, std::move(error).error()), "Reject promise failed");
    return reject(*error, "Reject promise failed");
  }
  if (!outcome) return reject(create_js_error(env, std::move(outcome).error()), "Reject promise failed");

  OpResult<napi_value> value = record.task.kind == TaskKind::VerifyPatch ? make_boolean(env, *outcome)
                                                                         : make_undefined(env);
  if (!value) return reject(create_js_error(env, std::move(value).error()), "Reject promise failed");
  napi_status resolved = napi_resolve_deferred(env, deferred, *value);
  if (resolved != napi_ok) return napi_error(resolved, "Resolve promise failed");
  return {};
}

void release_refs(napi_env env, Watch& watch) {
  for (napi_ref* ref : {&watch.signal, &watch.thrown}) {
    if (*ref != nullptr) napi_delete_reference(env, *ref);
    *ref = nullptr;
  }
}

void complete_task(napi_env env, napi_status status, void* data) {
  std::unique_ptr<TaskWork> record(static_cast<TaskWork*>(data));
  napi_async_work work = record->work;
  if (status == napi_ok && !record->result) status = napi_generic_failure;  // never ran
  // The last reports (the end of every phase) come before the promise
  // settles, and none after.
  if (status == napi_ok && record->result->ok()) task_watch::report(env, *record->watch);
  task_watch::detach(env, *record->watch, *record->running);
  auto settled = settle(env, status, *record);
  release_refs(env, *record->watch);
  if (!settled) {
    throw_js_error(env, std::move(settled).error());
    return;
  }
  record.reset();
  napi_status deleted = napi_delete_async_work(env, work);
  if (deleted != napi_ok) throw_js_error(env, napi_error(deleted, "Delete async work failed"));
}

// Sets up the watchers of a task about to be queued.
OpResult<> watch_task(napi_env env, TaskWork& record) {
  Watch& watch = *record.watch;
  if (record.options.signal != nullptr) BD_TRY(task_watch::listen(env, record.watch, record.options.signal));
  {
    napi_status status = napi_ok;
    if (record.options.on_progress != nullptr) {
      status = napi_create_reference(env, record.options.on_progress, 1, &watch.on_progress);
    }
    napi_value name = nullptr;
    if (status == napi_ok) status = napi_create_string_utf8(env, "bindelta progress", NAPI_AUTO_LENGTH, &name);
    auto* kept = new std::shared_ptr<Watch>(record.watch);
    napi_threadsafe_function wake = nullptr;
    if (status == napi_ok) {
      status = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, kept,
                                               task_watch::wake_closed, &watch, task_watch::on_wake,
                                               &wake);
    }
    if (status != napi_ok) {
      delete kept;
      return napi_error(status, "Failed to set up the progress reports");
    }
    napi_unref_threadsafe_function(env, wake);
    std::lock_guard<std::mutex> lock(watch.mutex);
    watch.wake = wake;
  }
  record.running->tasks.insert(&watch);
  return {};
}

}  // namespace

OpResult<napi_value> start_task(napi_env env, Task task, const TaskOptions& options) {
  napi_value undefined = nullptr;
  napi_status status = napi_get_undefined(env, &undefined);
  if (status != napi_ok) return napi_error(status, "Get undefined failed in async_work::run");

  auto record = std::make_unique<TaskWork>();
  record->task = std::move(task);
  record->options = options;
  napi_value promise = nullptr;
  status = napi_create_promise(env, &record->deferred, &promise);
  if (status != napi_ok) return napi_error(status, "Create promise failed in async_work::run");

  // An aborted signal: rejected at once, nothing started.
  if (options.signal != nullptr) {
    BD_ASSIGN(napi_value aborted, task_watch::get_property(env, options.signal, "aborted"));
    bool is_aborted = false;
    napi_get_value_bool(env, aborted, &is_aborted);
    if (is_aborted) {
      BD_ASSIGN(napi_value error, task_watch::make_signal_abort_error(env, options.signal));
      status = napi_reject_deferred(env, record->deferred, error);
      if (status != napi_ok) return napi_error(status, "Reject AbortError failed");
      return promise;
    }
  }

  record->watch = std::make_shared<Watch>(record->task.kind);
  record->running = task_watch::running_of(env);
  auto watched = watch_task(env, *record);
  if (!watched) {
    task_watch::detach(env, *record->watch, *record->running);
    release_refs(env, *record->watch);
    return std::move(watched).error();
  }
  // The options' values are not needed beyond this call.
  record->options.signal = nullptr;
  record->options.on_progress = nullptr;

  status = napi_create_async_work(env, promise, undefined, execute_task, complete_task, record.get(),
                                  &record->work);
  if (status != napi_ok) {
    task_watch::detach(env, *record->watch, *record->running);
    release_refs(env, *record->watch);
    return napi_error(status, "Create async work failed in async_work::run");
  }

  status = napi_queue_async_work(env, record->work);
  if (status != napi_ok) {
    task_watch::detach(env, *record->watch, *record->running);
    release_refs(env, *record->watch);
    napi_delete_async_work(env, record->work);
    return napi_error(status, "Queue async work failed in async_work::run");
  }
  record.release();  // owned by the host until complete_task
  return promise;
}

}  // namespace bindelta

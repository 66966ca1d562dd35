#include "binding/async_task.h"

#include <memory>
#include <optional>

#include "binding/convert.h"
#include "binding/errors.h"
#include "ops/diff_files.h"
#include "ops/patch_files.h"
#include "ops/verify_patch_files.h"

namespace bindelta {

namespace {

// Lives from queueing to completion; the host holds it as the work's data.
struct TaskWork {
  Task task;
  napi_deferred deferred = nullptr;
  // Empty until the worker step has run; then the verify answer (false for
  // the other tasks) or the operation's error.
  std::optional<OpResult<bool>> result;
  napi_async_work work = nullptr;
};

void execute_task(napi_env /*env*/, void* data) {
  auto* record = static_cast<TaskWork*>(data);
  const Task& task = record->task;
  switch (task.kind) {
    case TaskKind::Diff: {
      auto outcome = diff_files(task.old_path, task.new_path, task.patch_path);
      record->result = outcome ? OpResult<bool>(false) : OpResult<bool>(std::move(outcome).error());
      break;
    }
    case TaskKind::Patch: {
      auto outcome = patch_files(task.old_path, task.new_path, task.patch_path);
      record->result = outcome ? OpResult<bool>(false) : OpResult<bool>(std::move(outcome).error());
      break;
    }
    case TaskKind::VerifyPatch: {
      auto outcome = verify_patch_files(task.old_path, task.new_path, task.patch_path);
      record->result = outcome ? OpResult<bool>(*outcome) : OpResult<bool>(std::move(outcome).error());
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
  OpResult<bool>& outcome = *record.result;
  if (!outcome) return reject(create_js_error(env, std::move(outcome).error()), "Reject promise failed");

  OpResult<napi_value> value = record.task.kind == TaskKind::VerifyPatch ? make_boolean(env, *outcome)
                                                                         : make_undefined(env);
  if (!value) return reject(create_js_error(env, std::move(value).error()), "Reject promise failed");
  napi_status resolved = napi_resolve_deferred(env, deferred, *value);
  if (resolved != napi_ok) return napi_error(resolved, "Resolve promise failed");
  return {};
}

void complete_task(napi_env env, napi_status status, void* data) {
  std::unique_ptr<TaskWork> record(static_cast<TaskWork*>(data));
  napi_async_work work = record->work;
  if (status == napi_ok && !record->result) status = napi_generic_failure;  // never ran
  auto settled = settle(env, status, *record);
  if (!settled) {
    throw_js_error(env, std::move(settled).error());
    return;
  }
  record.reset();
  napi_status deleted = napi_delete_async_work(env, work);
  if (deleted != napi_ok) throw_js_error(env, napi_error(deleted, "Delete async work failed"));
}

}  // namespace

OpResult<napi_value> start_task(napi_env env, Task task) {
  napi_value undefined = nullptr;
  napi_status status = napi_get_undefined(env, &undefined);
  if (status != napi_ok) return napi_error(status, "Get undefined failed in async_work::run");

  auto record = std::make_unique<TaskWork>();
  record->task = std::move(task);
  napi_value promise = nullptr;
  status = napi_create_promise(env, &record->deferred, &promise);
  if (status != napi_ok) return napi_error(status, "Create promise failed in async_work::run");

  status = napi_create_async_work(env, promise, undefined, execute_task, complete_task, record.get(),
                                  &record->work);
  if (status != napi_ok) return napi_error(status, "Create async work failed in async_work::run");

  status = napi_queue_async_work(env, record->work);
  if (status != napi_ok) {
    napi_delete_async_work(env, record->work);
    return napi_error(status, "Queue async work failed in async_work::run");
  }
  record.release();  // owned by the host until complete_task
  return promise;
}

}  // namespace bindelta

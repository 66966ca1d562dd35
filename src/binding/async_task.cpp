#include "binding/async_task.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "binding/convert.h"
#include "binding/errors.h"
#include "common/control.h"
#include "ops/diff_files.h"
#include "ops/patch_files.h"
#include "ops/verify_patch_files.h"

namespace bindelta {

namespace {

// The names of each operation's phases, in the order its Control numbers
// them (ops/options.h).
const char* phase_name(TaskKind kind, int phase) {
  static constexpr const char* kDiff[] = {"index", "search", "write"};
  static constexpr const char* kPatch[] = {"apply", "write"};
  switch (kind) {
    case TaskKind::Diff: return kDiff[phase];
    case TaskKind::Patch: return kPatch[phase];
    case TaskKind::VerifyPatch: return "apply";
  }
  return "";
}

// What the JavaScript thread and the worker share about one task. The
// Control is the worker's; the rest belongs to the JavaScript thread, but
// for `wake`, which the worker uses under `mutex`.
struct Watch final : ProgressListener {
  explicit Watch(TaskKind task_kind) : control(this), kind(task_kind) {}

  // From the worker, at most every kProgressInterval: have the JavaScript
  // thread report.
  void moved() override {
    std::lock_guard<std::mutex> lock(mutex);
    if (wake != nullptr) napi_call_threadsafe_function(wake, nullptr, napi_tsfn_nonblocking);
  }

  Control control;
  std::mutex mutex;
  napi_threadsafe_function wake = nullptr;  // cleared when it closes

  TaskKind kind;
  napi_ref signal = nullptr;
  napi_ref listener = nullptr;     // the signal's abort listener
  napi_ref on_progress = nullptr;
  napi_ref thrown = nullptr;       // [what onProgress threw]
  bool settled = false;            // no more reports
  int open_phase = 0;              // the first phase whose end is not reported
  int last_phase = -1;             // the last report
  std::uint64_t last_done = 0;
  std::uint64_t last_total = 0;
};

// The tasks of one environment that have not completed; JavaScript thread
// only. Stopped all at once when the environment goes away.
struct Running {
  std::set<Watch*> tasks;
  void stop_all() {
    for (Watch* watch : tasks) watch->control.stop();
  }
};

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
// The environment's running tasks

void stop_running(void* data) {
  auto* running = static_cast<std::shared_ptr<Running>*>(data);
  (*running)->stop_all();
  delete running;
}

napi_value on_process_exit(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) == napi_ok && data != nullptr) {
    (*static_cast<std::shared_ptr<Running>*>(data))->stop_all();
  }
  return nullptr;
}

template <class T>
void delete_finalizer(napi_env /*env*/, void* data, void* /*hint*/) {
  delete static_cast<T*>(data);
}

// Calls object[method](args...); false when anything fails (an exception it
// left is cleared by the caller's rules, see below).
bool call_method(napi_env env, napi_value object, const char* method, std::size_t argc, const napi_value* argv) {
  napi_value function = nullptr;
  napi_value result = nullptr;
  return napi_get_named_property(env, object, method, &function) == napi_ok &&
         napi_call_function(env, object, function, argc, argv, &result) == napi_ok;
}

void clear_exception(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

// A worker's terminate runs the environment's clean-up hooks; process.exit
// on the main thread runs none, but emits "exit" first. Both stop every
// running task, so the host's wait for its worker threads is short.
std::shared_ptr<Running> running_of(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) == napi_ok && data != nullptr) {
    return *static_cast<std::shared_ptr<Running>*>(data);
  }
  auto running = std::make_shared<Running>();
  auto* kept = new std::shared_ptr<Running>(running);
  if (napi_set_instance_data(env, kept, delete_finalizer<std::shared_ptr<Running>>, nullptr) != napi_ok) {
    delete kept;
    return running;
  }
  auto* for_hook = new std::shared_ptr<Running>(running);
  if (napi_add_env_cleanup_hook(env, stop_running, for_hook) != napi_ok) delete for_hook;

  napi_value global = nullptr;
  napi_value process = nullptr;
  napi_value listener = nullptr;
  napi_value event = nullptr;
  auto* for_exit = new std::shared_ptr<Running>(running);
  if (napi_get_global(env, &global) == napi_ok && napi_get_named_property(env, global, "process", &process) == napi_ok &&
      napi_create_function(env, "bindeltaExit", NAPI_AUTO_LENGTH, on_process_exit, for_exit, &listener) == napi_ok) {
    if (napi_add_finalizer(env, listener, for_exit, delete_finalizer<std::shared_ptr<Running>>, nullptr, nullptr) !=
        napi_ok) {
      delete for_exit;
    } else if (napi_create_string_utf8(env, "exit", NAPI_AUTO_LENGTH, &event) == napi_ok) {
      const napi_value args[] = {event, listener};
      call_method(env, process, "on", 2, args);
    }
  } else {
    delete for_exit;
  }
  clear_exception(env);
  return running;
}

// ---------------------------------------------------------------------------
// Progress, on the JavaScript thread

// Calls onProgress({ phase, done, total }) unless that is what it heard
// last; false when it threw (the task is then stopped and will reject with
// what it threw).
bool emit(napi_env env, Watch& watch, int phase, std::uint64_t done, std::uint64_t total) {
  if (phase == watch.last_phase && done == watch.last_done && total == watch.last_total) return true;
  watch.last_phase = phase;
  watch.last_done = done;
  watch.last_total = total;
  napi_value callback = nullptr;
  napi_value report = nullptr;
  napi_value name = nullptr;
  napi_value done_value = nullptr;
  napi_value total_value = nullptr;
  napi_value undefined = nullptr;
  if (napi_get_reference_value(env, watch.on_progress, &callback) != napi_ok || callback == nullptr ||
      napi_create_object(env, &report) != napi_ok ||
      napi_create_string_utf8(env, phase_name(watch.kind, phase), NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_create_double(env, static_cast<double>(done), &done_value) != napi_ok ||
      napi_create_double(env, static_cast<double>(total), &total_value) != napi_ok ||
      napi_set_named_property(env, report, "phase", name) != napi_ok ||
      napi_set_named_property(env, report, "done", done_value) != napi_ok ||
      napi_set_named_property(env, report, "total", total_value) != napi_ok ||
      napi_get_undefined(env, &undefined) != napi_ok) {
    clear_exception(env);
    return true;
  }
  napi_value ignored = nullptr;
  if (napi_call_function(env, undefined, callback, 1, &report, &ignored) == napi_ok) return true;
  napi_value exception = nullptr;
  bool pending = false;
  napi_value holder = nullptr;
  // Kept in an array: a reference cannot hold a primitive value.
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending &&
      napi_get_and_clear_last_exception(env, &exception) == napi_ok && napi_create_array_with_length(env, 1, &holder) == napi_ok &&
      napi_set_element(env, holder, 0, exception) == napi_ok) {
    napi_create_reference(env, holder, 1, &watch.thrown);
  }
  watch.control.stop();
  return false;
}

// Reports the end of every phase passed since the last report, then where
// the current one stands.
void report(napi_env env, Watch& watch) {
  if (watch.on_progress == nullptr || watch.thrown != nullptr || watch.settled) return;
  const int current = watch.control.phase();
  if (current < 0) return;
  for (; watch.open_phase < current; ++watch.open_phase) {
    const auto phase = static_cast<unsigned>(watch.open_phase);
    const std::uint64_t end = std::max(watch.control.done(phase), watch.control.total(phase));
    if (!emit(env, watch, watch.open_phase, end, end)) return;
  }
  const auto phase = static_cast<unsigned>(current);
  const std::uint64_t done = watch.control.done(phase);
  emit(env, watch, current, done, std::max(done, watch.control.total(phase)));
}

// Whether the environment still runs JavaScript. While a worker is being
// terminated its loop still turns, waiting for the running tasks, but
// nothing may call into JavaScript any more: the host then fails calls such
// as a property read.
bool still_running(napi_env env) {
  napi_value global = nullptr;
  napi_value value = nullptr;
  return napi_get_global(env, &global) == napi_ok &&
         napi_get_named_property(env, global, "undefined", &value) == napi_ok;
}

// Every kProgressInterval while the task runs: a report, or, when the
// environment is going away, the task's end. (A worker's terminate waits for
// the running tasks before it runs any clean-up hook.)
void on_wake(napi_env env, napi_value /*js_callback*/, void* context, void* /*data*/) {
  if (env == nullptr) return;  // the function is closing
  Watch& watch = *static_cast<Watch*>(context);
  if (!still_running(env)) {
    clear_exception(env);
    watch.control.stop();
    return;
  }
  report(env, watch);
}

void wake_closed(napi_env /*env*/, void* data, void* /*hint*/) {
  auto* watch = static_cast<std::shared_ptr<Watch>*>(data);
  {
    std::lock_guard<std::mutex> lock((*watch)->mutex);
    (*watch)->wake = nullptr;
  }
  delete watch;
}

// ---------------------------------------------------------------------------
// The signal

napi_value on_abort(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) == napi_ok && data != nullptr) {
    if (auto watch = static_cast<std::weak_ptr<Watch>*>(data)->lock()) watch->control.stop();
  }
  return nullptr;
}

OpResult<napi_value> get_property(napi_env env, napi_value object, const char* name) {
  napi_value value = nullptr;
  napi_status status = napi_get_named_property(env, object, name, &value);
  if (status != napi_ok) return napi_error(status, std::string("Failed to read the signal's ") + name);
  return value;
}

// Adds the abort listener to `signal` (`{ once: true }`).
OpResult<> listen(napi_env env, const std::shared_ptr<Watch>& watch, napi_value signal) {
  auto* weak = new std::weak_ptr<Watch>(watch);
  napi_value listener = nullptr;
  napi_status status = napi_create_function(env, "onAbort", NAPI_AUTO_LENGTH, on_abort, weak, &listener);
  if (status == napi_ok) {
    status = napi_add_finalizer(env, listener, weak, delete_finalizer<std::weak_ptr<Watch>>, nullptr, nullptr);
  }
  if (status != napi_ok) {
    delete weak;
    return napi_error(status, "Failed to make the abort listener");
  }
  napi_value event = nullptr;
  napi_value once = nullptr;
  napi_value yes = nullptr;
  status = napi_create_string_utf8(env, "abort", NAPI_AUTO_LENGTH, &event);
  if (status == napi_ok) status = napi_create_object(env, &once);
  if (status == napi_ok) status = napi_get_boolean(env, true, &yes);
  if (status == napi_ok) status = napi_set_named_property(env, once, "once", yes);
  if (status != napi_ok) return napi_error(status, "Failed to make the abort listener");
  const napi_value args[] = {event, listener, once};
  if (!call_method(env, signal, "addEventListener", 3, args)) {
    return napi_error(napi_pending_exception, "Failed to listen to the signal");
  }
  napi_create_reference(env, signal, 1, &watch->signal);
  napi_create_reference(env, listener, 1, &watch->listener);
  return {};
}

// The error of an aborted task: name "AbortError", code "ABORT_ERR", and
// the signal's reason (when there is a signal) as its cause.
OpResult<napi_value> make_signal_abort_error(napi_env env, napi_value signal) {
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value error = nullptr;
  napi_value name = nullptr;
  napi_status status = napi_create_string_utf8(env, "ABORT_ERR", NAPI_AUTO_LENGTH, &code);
  if (status == napi_ok) status = napi_create_string_utf8(env, "The operation was aborted", NAPI_AUTO_LENGTH, &message);
  if (status == napi_ok) status = napi_create_error(env, code, message, &error);
  if (status == napi_ok) status = napi_create_string_utf8(env, "AbortError", NAPI_AUTO_LENGTH, &name);
  if (status == napi_ok) status = napi_set_named_property(env, error, "name", name);
  if (status != napi_ok) return napi_error(status, "Failed to make the AbortError");
  if (signal != nullptr) {
    BD_ASSIGN(napi_value reason, get_property(env, signal, "reason"));
    status = napi_set_named_property(env, error, "cause", reason);
    if (status != napi_ok) return napi_error(status, "Failed to make the AbortError");
  }
  return error;
}

// Ends everything that watches the task: the signal's listener, the
// progress wake-up, the place among the running tasks. No report follows.
void detach(napi_env env, TaskWork& record) {
  Watch& watch = *record.watch;
  watch.settled = true;
  record.running->tasks.erase(&watch);
  if (watch.listener != nullptr) {
    napi_value signal = nullptr;
    napi_value listener = nullptr;
    napi_value event = nullptr;
    if (napi_get_reference_value(env, watch.signal, &signal) == napi_ok &&
        napi_get_reference_value(env, watch.listener, &listener) == napi_ok &&
        napi_create_string_utf8(env, "abort", NAPI_AUTO_LENGTH, &event) == napi_ok) {
      const napi_value args[] = {event, listener};
      call_method(env, signal, "removeEventListener", 2, args);
      clear_exception(env);
    }
    napi_delete_reference(env, watch.listener);
    watch.listener = nullptr;
  }
  napi_threadsafe_function wake = nullptr;
  {
    std::lock_guard<std::mutex> lock(watch.mutex);
    wake = std::exchange(watch.wake, nullptr);
  }
  if (wake != nullptr) napi_release_threadsafe_function(wake, napi_tsfn_abort);
  if (watch.on_progress != nullptr) {
    napi_delete_reference(env, watch.on_progress);
    watch.on_progress = nullptr;
  }
}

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
    OpResult<napi_value> error = make_signal_abort_error(env, signal);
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
  if (status == napi_ok && record->result->ok()) report(env, *record->watch);
  detach(env, *record);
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
  if (record.options.signal != nullptr) BD_TRY(listen(env, record.watch, record.options.signal));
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
      status = napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, kept, wake_closed, &watch, on_wake,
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
    BD_ASSIGN(napi_value aborted, get_property(env, options.signal, "aborted"));
    bool is_aborted = false;
    napi_get_value_bool(env, aborted, &is_aborted);
    if (is_aborted) {
      BD_ASSIGN(napi_value error, make_signal_abort_error(env, options.signal));
      status = napi_reject_deferred(env, record->deferred, error);
      if (status != napi_ok) return napi_error(status, "Reject AbortError failed");
      return promise;
    }
  }

  record->watch = std::make_shared<Watch>(record->task.kind);
  record->running = running_of(env);
  auto watched = watch_task(env, *record);
  if (!watched) {
    detach(env, *record);
    release_refs(env, *record->watch);
    return std::move(watched).error();
  }
  // The options' values are not needed beyond this call.
  record->options.signal = nullptr;
  record->options.on_progress = nullptr;

  status = napi_create_async_work(env, promise, undefined, execute_task, complete_task, record.get(),
                                  &record->work);
  if (status != napi_ok) {
    detach(env, *record);
    release_refs(env, *record->watch);
    return napi_error(status, "Create async work failed in async_work::run");
  }

  status = napi_queue_async_work(env, record->work);
  if (status != napi_ok) {
    detach(env, *record);
    release_refs(env, *record->watch);
    napi_delete_async_work(env, record->work);
    return napi_error(status, "Queue async work failed in async_work::run");
  }
  record.release();  // owned by the host until complete_task
  return promise;
}

}  // namespace bindelta

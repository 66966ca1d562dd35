#include "binding/task_watch.h"

#include <algorithm>
#include <string>
#include <utility>

#include "binding/convert.h"
#include "binding/errors.h"
#include "ops/options.h"

namespace bindelta::task_watch {

namespace {

// The names of each operation's phases, in the order its Control numbers
// them, for each of its ways (ops/options.h).
const char* phase_name(TaskKind kind, unsigned variant, int phase) {
  static constexpr const char* kDiff[] = {"index", "search", "write"};
  static constexpr const char* kDiffBounded[] = {"blocks", "match", "write"};
  static constexpr const char* kPatch[] = {"apply", "write"};
  switch (kind) {
    case TaskKind::Diff: return variant == kDiffBlockSearch ? kDiffBounded[phase] : kDiff[phase];
    case TaskKind::Patch: return kPatch[phase];
    case TaskKind::VerifyPatch: return "apply";
  }
  return "";
}

}  // namespace

// ---------------------------------------------------------------------------
// The environment's tasks

void Running::job_queued() { jobs_.fetch_add(1, std::memory_order_relaxed); }

void Running::job_ended() {
  if (jobs_.fetch_sub(1, std::memory_order_acq_rel) == 1) jobs_.notify_all();
}

bool Running::unqueue(Watch& watch) {
  if (watch.job == nullptr || !TaskQueue::shared().remove(watch.job)) return false;
  watch.job = nullptr;
  job_ended();
  return true;
}

void Running::stop_all() {
  for (Watch* watch : tasks) {
    watch->control.stop();
    unqueue(*watch);
  }
  tasks.clear();
  for (std::uint32_t left = jobs_.load(std::memory_order_acquire); left != 0;
       left = jobs_.load(std::memory_order_acquire)) {
    jobs_.wait(left, std::memory_order_acquire);
  }
}

static void stop_running(void* data) noexcept {
  auto* running = static_cast<std::shared_ptr<Running>*>(data);
  (*running)->stop_all();
  delete running;
}

static napi_value on_process_exit(napi_env env, napi_callback_info info) noexcept {
  return guarded_callback(env, [&]() -> OpResult<napi_value> {
    void* data = nullptr;
    if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) == napi_ok && data != nullptr) {
      (*static_cast<std::shared_ptr<Running>*>(data))->stop_all();
    }
    return nullptr;
  });
}

template <class T>
static void delete_finalizer(napi_env /*env*/, void* data, void* /*hint*/) noexcept {
  delete static_cast<T*>(data);
}

// Calls object[method](args...); false when anything fails (an exception it
// left is cleared by the caller's rules, see below).
static bool call_method(napi_env env, napi_value object, const char* method, std::size_t argc, const napi_value* argv) {
  napi_value function = nullptr;
  napi_value result = nullptr;
  return napi_get_named_property(env, object, method, &function) == napi_ok &&
         napi_call_function(env, object, function, argc, argv, &result) == napi_ok;
}

static void clear_exception(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

// A worker's terminate runs the environment's clean-up hooks; process.exit
// on the main thread runs none, but emits "exit" first. Both stop every
// task of the environment and wait for their jobs to end.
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
static bool emit(napi_env env, Watch& watch, int phase, std::uint64_t done, std::uint64_t total) {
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
      napi_create_string_utf8(env, phase_name(watch.kind, watch.control.variant(), phase), NAPI_AUTO_LENGTH,
                              &name) != napi_ok ||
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
static bool still_running(napi_env env) {
  napi_value global = nullptr;
  napi_value value = nullptr;
  return napi_get_global(env, &global) == napi_ok &&
         napi_get_named_property(env, global, "undefined", &value) == napi_ok;
}

// Every kProgressInterval while the task runs: a report, or, when the
// environment is going away, the task's end.
void on_wake(napi_env env, Watch& watch) {
  if (!still_running(env)) {
    clear_exception(env);
    watch.control.stop();
    return;
  }
  report(env, watch);
}

// ---------------------------------------------------------------------------
// The signal

static napi_value on_abort(napi_env env, napi_callback_info info) noexcept {
  return guarded_callback(env, [&]() -> OpResult<napi_value> {
    void* data = nullptr;
    if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) == napi_ok && data != nullptr) {
      if (auto watch = static_cast<std::weak_ptr<Watch>*>(data)->lock()) {
        watch->control.stop();
        // A task still waiting for a thread settles now.
        if (watch->unqueued) watch->unqueued(env);
      }
    }
    return nullptr;
  });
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
void detach(napi_env env, Watch& watch, Running& running) {
  watch.settled = true;
  running.tasks.erase(&watch);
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


}  // namespace bindelta::task_watch

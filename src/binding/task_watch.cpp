#include "binding/task_watch.h"

#include <algorithm>
#include <utility>

#include "binding/convert.h"
#include "binding/errors.h"
#include "ops/options.h"

namespace bindelta::task_watch {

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
    watch->stop();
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

napi_value stop_tasks(napi_env env, napi_callback_info /*info*/) noexcept {
  return guarded_callback(env, [&]() -> OpResult<napi_value> {
    running_of(env)->stop_all();
    return make_undefined(env);
  });
}

template <class T>
static void delete_finalizer(napi_env /*env*/, void* data, void* /*hint*/) noexcept {
  delete static_cast<T*>(data);
}

static void clear_exception(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

// A worker's terminate runs the environment's clean-up hooks, which stop
// every task of the environment and wait for their jobs to end;
// process.exit on the main thread runs none, but emits "exit" first, where
// lib/ calls stop_tasks.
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
  return running;
}

// ---------------------------------------------------------------------------
// Progress, on the JavaScript thread

// The number lib/ names a phase by: the Control's, after the three of the
// full index for a diff that takes the bounded search.
static int phase_number(unsigned variant, int phase) {
  return variant == kDiffBlockSearch ? phase + 3 : phase;
}

// Calls report(phase, done, total) unless that is what it heard last. The
// function is lib/'s: it builds the caller's report object, and what the
// caller's onProgress throws stays there (it cancels the task).
static void emit(napi_env env, Watch& watch, int phase, std::uint64_t done, std::uint64_t total) {
  if (phase == watch.last_phase && done == watch.last_done && total == watch.last_total) return;
  watch.last_phase = phase;
  watch.last_done = done;
  watch.last_total = total;
  napi_value callback = nullptr;
  napi_value undefined = nullptr;
  napi_value args[3] = {};
  napi_value ignored = nullptr;
  if (napi_get_reference_value(env, watch.report, &callback) != napi_ok || callback == nullptr ||
      napi_create_int32(env, phase_number(watch.control.variant(), phase), &args[0]) != napi_ok ||
      napi_create_double(env, static_cast<double>(done), &args[1]) != napi_ok ||
      napi_create_double(env, static_cast<double>(total), &args[2]) != napi_ok ||
      napi_get_undefined(env, &undefined) != napi_ok ||
      napi_call_function(env, undefined, callback, 3, args, &ignored) != napi_ok) {
    clear_exception(env);
  }
}

// Reports the end of every phase passed since the last report, then where
// the current one stands.
void report(napi_env env, Watch& watch) {
  if (watch.report == nullptr || watch.settled) return;
  const int current = watch.control.phase();
  if (current < 0) return;
  for (; watch.open_phase < current; ++watch.open_phase) {
    const auto phase = static_cast<unsigned>(watch.open_phase);
    const std::uint64_t end = std::max(watch.control.done(phase), watch.control.total(phase));
    emit(env, watch, watch.open_phase, end, end);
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
    watch.stop();
    return;
  }
  report(env, watch);
}

// ---------------------------------------------------------------------------
// Cancelling

static napi_value on_cancel(napi_env env, napi_callback_info info) noexcept {
  return guarded_callback(env, [&]() -> OpResult<napi_value> {
    void* data = nullptr;
    bool unqueued = false;
    if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) == napi_ok && data != nullptr) {
      if (auto watch = static_cast<std::weak_ptr<Watch>*>(data)->lock()) {
        watch->stop();
        // A task still waiting for a thread never runs.
        if (watch->unqueued) unqueued = watch->unqueued(env);
      }
    }
    return make_boolean(env, unqueued);
  });
}

OpResult<napi_value> make_cancel(napi_env env, const std::shared_ptr<Watch>& watch) {
  auto* weak = new std::weak_ptr<Watch>(watch);
  napi_value cancel = nullptr;
  napi_status status = napi_create_function(env, "cancel", NAPI_AUTO_LENGTH, on_cancel, weak, &cancel);
  if (status == napi_ok) {
    status = napi_add_finalizer(env, cancel, weak, delete_finalizer<std::weak_ptr<Watch>>, nullptr, nullptr);
  }
  if (status != napi_ok) {
    delete weak;
    return napi_error(status, "Failed to make the cancel function");
  }
  return cancel;
}

void detach(napi_env env, Watch& watch, Running& running) {
  watch.settled = true;
  running.tasks.erase(&watch);
  napi_threadsafe_function wake = nullptr;
  {
    std::lock_guard<std::mutex> lock(watch.mutex);
    wake = std::exchange(watch.wake, nullptr);
  }
  if (wake != nullptr) napi_release_threadsafe_function(wake, napi_tsfn_abort);
  if (watch.report != nullptr) {
    napi_delete_reference(env, watch.report);
    watch.report = nullptr;
  }
}

}  // namespace bindelta::task_watch

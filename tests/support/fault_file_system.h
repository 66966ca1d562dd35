// A file-system table that fails chosen kinds of call, for the fault tests:
// for each fault, the n-th matching call (and, when asked, the ones after
// it) fails with a chosen errno, or a write accepts nothing. It is
// installed for the lifetime of an `InjectedFault` and passes every other
// call on to POSIX.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bindelta::testing_support {

// Create is an open that makes a file (O_CREAT or O_TMPFILE); Open is any
// other.
enum class Call { Open, Create, Read, Write, Stat, Rename, Link, Unlink, Chmod };

struct Fault {
  Call call = Call::Open;
  // The errno of the failed call; 0 for a write that accepts nothing (a
  // short count of 0).
  int error = 0;
  // Only calls about a path containing this count: the path named in the
  // call, or for a call on a descriptor, the path it was opened through.
  // Empty: every call of the kind.
  std::string path;
  int nth = 1;    // the first matching call that fails, from 1
  int times = 1;  // how many fail from there on; -1 for all of them
};

class InjectedFault {
 public:
  explicit InjectedFault(Fault fault);
  // Several faults at once, each counting its own matching calls; a call
  // that two of them match fails by the first.
  explicit InjectedFault(std::vector<Fault> faults);
  ~InjectedFault();
  InjectedFault(const InjectedFault&) = delete;
  InjectedFault& operator=(const InjectedFault&) = delete;

  // How many calls it has failed so far.
  int failed() const;
  // How many calls the fault at `index` has failed so far.
  int failed(std::size_t index) const;
};

}  // namespace bindelta::testing_support

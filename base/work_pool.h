#pragma once
// A small fixed set of worker threads, made once for the process, that take jobs handed in by a
// caller who keeps working meanwhile: for CPU work over many independent pieces (parsing and
// checking the rows of a large document while the next rows are read) that would otherwise run on
// one core.
#include <functional>
#include <memory>

namespace tavek::work {

struct GroupState;

// Jobs handed to the shared workers, waited for together. Jobs run in no fixed order and at the
// same time, so each may write only its own results; the caller reads them after wait(). A group
// is used by one thread.
class Group {
 public:
  Group();
  // Waits for the jobs already running; those not yet started are dropped.
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  void run(std::function<void()> job);
  // Runs the jobs no worker has taken yet on the calling thread and returns once every job is done.
  // When jobs threw, rethrows the exception of the one handed in first, as running them one after
  // the other would have met it first; jobs handed in after it may have been skipped.
  void wait();

 private:
  std::shared_ptr<GroupState> state_;
};

}  // namespace tavek::work

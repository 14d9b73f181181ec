#pragma once
// A small fixed set of worker threads, made once for the process, that take jobs handed in by a
// caller who keeps working meanwhile: for CPU work over many independent pieces (parsing and
// checking the rows of a large document while the next rows are read) that would otherwise run on
// one core.
#include <algorithm>
#include <cstddef>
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

// Items of a list are handed to the workers in runs of this many: a run outweighs waking a worker,
// and a large list still keeps every worker busy.
constexpr std::size_t kRunLength = 64;

// How many runs of kRunLength cover count items, the last one maybe shorter.
constexpr std::size_t run_count(std::size_t count) { return (count + kRunLength - 1) / kRunLength; }

// Hands work(begin, end) for each run of kRunLength indexes of [0, count) to group, which the
// caller waits for while work is still alive. A count of one run or less is worked here at once:
// waking a worker for it would cost more than it saves.
template <class Work>
void run_in_runs(Group& group, std::size_t count, const Work& work) {
  if (count <= kRunLength) {
    if (count > 0) work(std::size_t{0}, count);
    return;
  }
  for (std::size_t begin = 0; begin < count; begin += kRunLength)
    group.run([&work, begin, count] { work(begin, std::min(count, begin + kRunLength)); });
}

}  // namespace tavek::work

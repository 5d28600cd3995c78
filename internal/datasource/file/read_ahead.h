// Opening and reading the files of an archive ahead of its packing loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/files.h"

namespace brennix::datasource::file {

// The start of a file: all of it when it holds at most limit bytes (complete), else the first
// limit + 1 bytes. Reads until the end rather than trusting the size, which may have changed
// since the walk.
struct FileHead {
  std::string data;
  bool complete = false;
};

base::Error ReadHead(platform::File& in, int64_t size, size_t limit, FileHead& head);

// A file opened (links refused) and its head read, or why that failed. A file read whole is
// closed already, by the thread that read it: closing is a system call per file that the
// packing loop need not make.
struct OpenedFile {
  std::optional<platform::File> file;  // positioned after the head; empty when head.complete
  FileHead head;
  base::Error err;        // the open's or the read's failure; file and head are then empty
  base::Error close_err;  // closing a file read whole failed (its content is still good)
};

// Opens and reads the heads of a list of files on threads of its own, ahead of the one caller
// that takes them in list order. On a tree of many small files the system calls of opening and
// reading, not the compression, set the pace of a single packing thread. At most kWindow files
// and kBudget bytes of heads are held ready at once (one file always, whatever its size). With
// no threads the caller's Take does the work itself. The list may grow while files are taken
// (Add, then Finish), so that reading starts while the directory walk still runs. Destruction
// stops the threads after the file each is reading; files read and not taken are closed.
class ReadAhead {
 public:
  struct Item {
    std::string path;
    int64_t size = 0;  // as the walk saw it: decides only how much memory the head may take
  };

  static constexpr size_t kWindow = 256;
  static constexpr int64_t kBudget = 16 << 20;
  static constexpr size_t kRun = 32;  // files a thread claims at a time

  // A list that grows: Add, and Finish once it is complete.
  ReadAhead(size_t head_limit, int threads);
  // A list known in full.
  ReadAhead(std::vector<Item> items, size_t head_limit, int threads);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead();

  // Appends to the list.
  void Add(std::vector<Item> items);
  // No more items will come: threads with nothing left end.
  void Finish();

  // The next file of the list, once it is read. Called at most once per item, and only for an
  // item already added.
  OpenedFile Take();

 private:
  struct Slot {
    OpenedFile opened;
    bool ready = false;
  };

  OpenedFile Open(const std::string& path, int64_t size) const;
  int64_t Cost(size_t i) const;  // with mu_ held
  void Work();

  const size_t head_limit_;
  std::mutex mu_;
  std::condition_variable ready_cv_;  // a slot was filled
  std::condition_variable room_cv_;   // a slot was taken, or stop
  std::deque<std::string> paths_;     // item i's path; moved out once claimed
  std::deque<int64_t> sizes_;         // item i's size
  bool finished_ = false;             // no more items will be added
  std::vector<Slot> slots_;           // item i in slots_[i % kWindow]
  size_t next_ = 0;                   // the next item a thread claims
  size_t taken_ = 0;                  // the next item Take gives
  int64_t in_flight_ = 0;             // head bytes claimed and not taken
  int idle_ = 0;                      // threads waiting for room
  bool waiting_ = false;              // the caller waits for a file
  bool stop_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace brennix::datasource::file

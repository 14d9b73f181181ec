#pragma once
// Where the browser reads the page it prints: an origin of its own on the loopback address, for the
// length of one rendering. A page opened from a file may show any other file the server can read (an
// iframe of the owner key file prints its hash); a page of an http origin may open no file at all.
// The origin answers the page and the product's own images, by their file names (the pages write
// "tavek_logo.svg" and "/tavek_logo.svg?v=0990"), and nothing else.
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tavek::store {

struct PdfPageImage {
  std::string name;  // the file name a request's last path segment must equal
  std::string content_type;
  std::string bytes;
};

// The images of the folder: its regular files (links are passed over) of an image content type, of
// at most 4 MiB each. A folder that cannot be read has none.
std::vector<PdfPageImage> product_images(const std::filesystem::path& folder);

class PdfPageSource {
 public:
  // Listens on 127.0.0.1 at a port the system chooses and serves on a thread of its own until
  // destroyed. Throws std::system_error when it cannot listen.
  PdfPageSource(std::string html, std::vector<PdfPageImage> images);
  ~PdfPageSource();
  PdfPageSource(const PdfPageSource&) = delete;
  PdfPageSource& operator=(const PdfPageSource&) = delete;

  // The page's address; its path holds a random part, so no other program on the computer can
  // guess it while the rendering runs.
  const std::string& url() const { return url_; }

 private:
  void serve();

  std::string html_;
  std::vector<PdfPageImage> images_;
  std::string page_path_;
  std::string url_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace tavek::store

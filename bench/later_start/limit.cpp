// The later start at its least, as a program of its own: what a launcher cannot do
// without. It loads the same libcurl as the launcher and makes the same six requests
// in the launcher's order, stores the page by rename and runs `open` once, and nothing
// else: no lock, no log, no proxy lookup, no checks of the answers beyond their status.
// run.py starts it fresh for every round, as it starts the launcher, so that both pay
// for starting a process and loading libcurl with its libraries.
//
//   later_start_limit PAGE_URL PAGE_FILE OPEN [ARG...]
//
// Exit status 0 when every request answered 200 and OPEN exited 0, else 1.
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

size_t toFile(char* data, size_t size, size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

// One request on a fresh handle, so a fresh connection, as the launcher's requests
// each get theirs.
bool request(const char* url, const char* header, const char* postBody, FILE* out) {
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  curl_slist* headers = header ? curl_slist_append(nullptr, header) : nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (postBody) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, out ? &toFile : &discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(out));
  long status = 0;
  const bool ok = curl_easy_perform(curl) == CURLE_OK &&
                  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
                  status == 200;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (!ok) std::fprintf(stderr, "later_start_limit: %s: no 200 (%ld)\n", url, status);
  return ok;
}

bool storePage(const char* url, const std::string& file) {
  const std::string tmp = file + ".tmp";
  // O_CLOEXEC: `open` must not inherit the page's descriptor.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  FILE* out = ::fdopen(fd, "wb");
  if (!out) {
    ::close(fd);
    return false;
  }
  const bool fetched = request(url, nullptr, nullptr, out);
  const bool written = std::fclose(out) == 0;
  return fetched && written && std::rename(tmp.c_str(), file.c_str()) == 0;
}

bool runOpen(char** argv) {
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PAGE_URL PAGE_FILE OPEN [ARG...]\n", argv[0]);
    return 1;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  const bool ok = request("http://127.0.0.1:11434/", nullptr, nullptr, nullptr) &&
                  request("http://127.0.0.1:11434/api/tags", "Origin: null", nullptr, nullptr) &&
                  request("http://127.0.0.1:11434/api/version", nullptr, nullptr, nullptr) &&
                  request("http://127.0.0.1:11434/api/tags", nullptr, nullptr, nullptr) &&
                  storePage(argv[1], argv[2]) && runOpen(argv + 3) &&
                  request("http://127.0.0.1:11434/api/generate", "Content-Type: application/json",
                          R"({"keep_alive":"10m","model":"llama3.2"})", nullptr);
  curl_global_cleanup();
  return ok ? 0 : 1;
}

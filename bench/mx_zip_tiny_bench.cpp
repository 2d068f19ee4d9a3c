// Many tiny files through the ZIP writer and reader beside `zip` and `unzip`: a folder of
// tiny text files (66,000 by default, in 100 subfolders; `mx_zip_tiny_bench [files] [rounds]`
// or MX_TINY_FILES / MX_TINY_ROUNDS) written into a ZIP at deflate level 6 (`zip -q -r`, whose
// default level is 6) and extracted again (`unzip -q`). The four runs alternate round by
// round so that a shared machine's load falls on both sides alike; each line prints the
// median of the rounds in files/s and ours' time over the tool's (target <= 1.0). The
// tools' figures include starting their process, as a caller of the tool pays it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "MxArchive/MxArchiveContext.h"
#include "MxArchive/MxArchiveFactory.h"
#include "MxArchive/MxCreateArchive.h"
#include "MxArchive/MxException.h"
#include "MxArchive/MxExtractArchive.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxSession.h"

namespace fs = std::filesystem;

namespace {

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Files of 20 to 200 bytes of text in 100 folders under root/src.
void makeTree(const fs::path& root, long files) {
  const fs::path src = root / "src";
  for (int d = 0; d < 100; ++d) fs::create_directories(src / ("d" + std::to_string(d)));
  std::string text;
  for (int i = 0; i < 40; ++i) text += "tiny line " + std::to_string(i) + " ";
  for (long i = 0; i < files; ++i) {
    std::ofstream out(src / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt"),
                      std::ios::binary);
    out.write(text.data() + (i % 37), 20 + (i * 7919) % 181);
  }
}

void writeOurs(const fs::path& root) {
  const std::string target = (root / "ours.zip").string();
  MxPtr<MxSession> session;
  mxCreateSession(session, u"bench");
  MxPtr<MxArchiveContext> context;
  mxCreateArchiveContext(context, session.get());
  MxPtr<MxItemOptions> options;
  mxCreateItemOptions(options, 0);
  options->setCompressMethod(8, 6, 0);
  options->setPathMode(1);
  MxPtr<MxCreateArchiveFile> writer;
  mxCreateArchiveFile(writer, session.get(), context.get(), wide(target).c_str(), 0, nullptr, nullptr);
  writer->setFlags(writer->getFlags() | MxWriterFlags::NoReopen);
  auto* add = static_cast<MxArchiveAddFile*>(writer->getInterface(MxClsid::CreateArchiveFile));
  add->addFile(context.get(), wide((root / "src").string()).c_str(), nullptr, u"src", options.get(),
               nullptr, MxAddFileFlags::Recurse);
  MxPtr<MxObject> none;
  writer->commit(none, context.get());
}

void extractOurs(const fs::path& root) {
  const fs::path out = root / "out_ours";
  fs::create_directories(out);
  MxPtr<MxSession> session;
  mxCreateSession(session, u"bench");
  MxPtr<MxArchiveContext> context;
  mxCreateArchiveContext(context, session.get());
  MxPtr<MxExtractArchiveFile> reader;
  mxOpenArchiveFile(reader, session.get(), context.get(), wide((root / "ours.zip").string()).c_str(), 0,
                    nullptr);
  MxPtr<MxItemOptions> options;
  mxCreateItemOptions(options, 0);
  options->setOverwriteMode(3);
  reader->extractFiles(context.get(), u"*", wide(out.string()).c_str(), nullptr, options.get(), nullptr,
                       MxExtractFlags::KeepPaths | MxExtractFlags::Recurse);
}

long countFiles(const fs::path& dir) {
  long n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) ++n;
  return n;
}

struct Times {
  double wall = 0;
  double cpu = 0;  // user and system time of this process and of the tools it waited for
};

double cpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage u {};
    ::getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

Times seconds(const std::function<void()>& f) {
  const double cpu = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), cpuSeconds() - cpu};
}

double median(const std::vector<Times>& times, double Times::*field) {
  std::vector<double> v;
  for (const Times& t : times) v.push_back(t.*field);
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* envFiles = std::getenv("MX_TINY_FILES");
  const char* envRounds = std::getenv("MX_TINY_ROUNDS");
  const long files = argc > 1 ? std::atol(argv[1]) : envFiles ? std::atol(envFiles) : 66000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : envRounds ? std::atoi(envRounds) : 3;
  if (run("command -v zip >/dev/null && command -v unzip >/dev/null") != 0) {
    std::fprintf(stderr, "zip and unzip are needed\n");
    return 2;
  }
  char tmpl[] = "/tmp/mx_zip_tiny_bench_XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  std::printf("%ld files of 20-200 bytes in 100 folders, %d alternated rounds, TZ %s\n", files, rounds,
              std::getenv("TZ") ? std::getenv("TZ") : "unset");
  makeTree(root, files);
  const std::string r = root.string();
  std::vector<Times> write, zip, extract, unzip;
  try {
    for (int i = 0; i < rounds; ++i) {
      // What the last round left is removed outside the timed runs. On ext4 without a journal
      // a new inode steps over every inode freed in the last minute, reading each one's record,
      // which would swamp whichever extraction comes first; so the extractions wait until a
      // minute has passed since the removal (the writes make one file each and go on at once).
      // Which of ours and the tool goes first alternates round by round.
      bool removed = false;
      for (const char* old : {"ours.zip", "tool.zip", "out_ours", "out_tool"}) removed |= fs::remove_all(root / old) > 0;
      run("sync");
      const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(removed ? 61 : 0);
      const auto writeRun = [&] { write.push_back(seconds([&] { writeOurs(root); })); };
      const auto zipRun = [&] {
        zip.push_back(seconds([&] {
          if (run("cd " + r + " && zip -q -r tool.zip src") != 0) throw std::runtime_error("zip");
        }));
      };
      const auto extractRun = [&] { extract.push_back(seconds([&] { extractOurs(root); })); };
      const auto unzipRun = [&] {
        unzip.push_back(seconds([&] {
          if (run("cd " + r + " && unzip -q tool.zip -d out_tool") != 0) throw std::runtime_error("unzip");
        }));
      };
      // Ours first in even rounds, the tool first in odd ones.
      const auto inTurn = [&](const std::function<void()>& ours, const std::function<void()>& tool) {
        (i % 2 == 0 ? ours : tool)();
        (i % 2 == 0 ? tool : ours)();
      };
      inTurn(writeRun, zipRun);
      std::this_thread::sleep_until(settled);
      inTurn(extractRun, unzipRun);
      std::printf("round %d: write %.3f s, zip %.3f s, extract %.3f s, unzip %.3f s\n", i + 1, write.back().wall,
                  zip.back().wall, extract.back().wall, unzip.back().wall);
      std::fflush(stdout);
    }
  } catch (const MxException& e) {
    std::fprintf(stderr, "toolkit status %u\n", e.getStatus());
    fs::remove_all(root);
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s failed\n", e.what());
    fs::remove_all(root);
    return 1;
  }
  const long extracted = countFiles(root / "out_ours");
  // Medians; the CPU time (user and system) says the same less swayed by other load.
  const auto line = [&](const char* what, const std::vector<Times>& ours, const char* tool,
                        const std::vector<Times>& theirs) {
    const double ow = median(ours, &Times::wall), tw = median(theirs, &Times::wall);
    const double oc = median(ours, &Times::cpu), tc = median(theirs, &Times::cpu);
    std::printf("%-8s ours %8.0f files/s (%.3f s, cpu %.3f s)  %-5s %8.0f files/s (%.3f s, cpu %.3f s)  "
                "ours/tool time %.2f, cpu %.2f\n",
                what, files / ow, ow, oc, tool, files / tw, tw, tc, ow / tw, oc / tc);
  };
  line("write", write, "zip", zip);
  line("extract", extract, "unzip", unzip);
  std::printf("sizes: ours %ju bytes, zip %ju bytes; extracted by ours %ld of %ld files\n",
              static_cast<uintmax_t>(fs::file_size(root / "ours.zip")),
              static_cast<uintmax_t>(fs::file_size(root / "tool.zip")), extracted, files);
  fs::remove_all(root);
  return extracted == files ? 0 : 1;
}

#include "classroom/package_maker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>

#include "base/full_fsync.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "bridge/runner.hpp"
#include "classroom/container_names.hpp"
#include "classroom/file_check.hpp"
#include "classroom/model_archive.hpp"
#include "classroom/package_folder.hpp"
#include "classroom/package_index.hpp"
#include "runtime/host_capacity.hpp"
#include "runtime/local_time.hpp"
#include "runtime/paths.hpp"
#include "texts/texts.hpp"

namespace classroom {

namespace {

using namespace std::chrono_literals;

// The files being written, removed on every path but success.
class partialFiles {
 public:
  ~partialFiles() {
    for (const std::string& p : paths_) ::unlink(p.c_str());
  }
  std::string add(std::string path) {
    ::unlink(path.c_str());  // one left by a run that was cut off
    paths_.push_back(path);
    return path;
  }
  void keep() { paths_.clear(); }

 private:
  std::vector<std::string> paths_;
};

std::string madeNow() {
  // strftime's %z is "+0100"; pakke.json writes the offset as RFC 3339 does.
  std::string t = runtime::localTimeText("%Y-%m-%dT%H:%M:%S%z");
  if (t.size() < 5) return t;
  return fmt::format("{}:{}", std::string_view(t).substr(0, t.size() - 2),
                     std::string_view(t).substr(t.size() - 2));
}

base::error syncFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::systemError(texts::couldNotOpen(path), errno);
  if (base::error e = base::fullFsync(fd.get())) return wrap(e, texts::couldNotSave(path));
  return {};
}

bridge::progressTick progressLines(const makerOutput& out, std::function<std::string()> line) {
  return {.interval = out.progressEvery,
          .onTick = [&out, line = std::move(line)](auto) { out.say(line()); }};
}

std::string progressText(int64_t sofar, int64_t total) {
  if (total > 0) return texts::bytesOf(sofar, total);
  return texts::bytesSoFar(sofar);
}

int64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Whether `folder` has room for `bytes`; an error that says so in the person's terms.
// A figure the system will not give skips the check: the write itself still fails.
base::error roomFor(const std::string& folder, std::string_view what, int64_t bytes) {
  runtime::byteCount free = runtime::freeDiskSpace(folder);
  if (free.err || static_cast<int64_t>(free.bytes) >= bytes) return {};
  return base::newError(texts::noRoomFor(what, folder, gigabytes(bytes),
                                         gigabytes(static_cast<int64_t>(free.bytes))));
}

// The image's size as podman tells it (unpacked; the archive is about as large), or 0.
int64_t imageSize(std::string_view reference) {
  auto [out, err] = bridge::runQuiet(
      60s, kPodman, {"image", "inspect", "--format", "{{.Size}}", std::string(reference)});
  if (err) return 0;
  std::string_view digits = base::trim(out);
  int64_t size = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  return ec == std::errc() && end == digits.data() + digits.size() ? size : 0;
}

// The image, saved by its full reference so that a load gives it back by that name.
base::error saveImage(const std::string& partial, std::string_view reference, packageImage& image,
                      const makerOutput& out) {
  if (base::error e = roomFor(runtime::parentDir(partial), "Ollama", imageSize(reference)))
    return e;
  out.say(texts::savingOllama(image.Arch));
  bridge::progressTick tick =
      progressLines(out, [partial] { return progressText(sizeOf(partial), 0); });
  if (base::error e =
          bridge::run(60min, kPodman,
                      {"save", "--format", "oci-archive", "-o", partial, std::string(reference)},
                      tick)
              .err)
    return wrap(e, texts::couldNotSaveOllama());
  out.say(texts::summingOllama());
  base::UniqueFd fd(::open(partial.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::systemError(texts::couldNotOpen(partial), errno);
  fileSum sum = sumOfFile(fd.get());
  if (sum.err) return wrap(sum.err, texts::couldNotReadPath(partial));
  image.Bytes = sum.bytes;
  image.Sha256 = sum.sha256;
  return syncFile(partial);
}

// The model: its manifest's config and layers, streamed out of the container by tar
// straight into the file, summed and checked as it passes, never held in memory.
base::error saveModel(const std::string& partial, const std::string& folder, packageModel& model,
                      const makerOutput& out) {
  out.say(texts::readingManifest());
  auto [text, err] = bridge::runQuiet(
      60s, kPodman, {"exec", kContainer, "cat", fmt::format("{}/{}", kServerHome, kManifestPath)});
  if (err) return wrap(err, texts::couldNotReadManifest());
  decodedManifest manifest = decodeModelManifest(text);
  if (manifest.err) return manifest.err;
  std::vector<std::string> args{"exec",      kContainer, "tar", "-C",
                                kServerHome, "-cf",      "-",   kManifestPath};
  std::map<std::string, bool> named;
  // The tar's size: a 512-byte header for each entry, each padded to 512, then the end.
  auto entry = [](int64_t bytes) { return 512 + (bytes + 511) / 512 * 512; };
  int64_t expected = entry(static_cast<int64_t>(text.size())) + 2 * 512;
  for (const manifestBlob& b : manifest.manifest.blobs) {
    if (named[b.Digest]) continue;
    named[b.Digest] = true;
    args.push_back(blobPath(b.Digest));
    expected += entry(b.Size);
  }
  expected = (expected + 10239) / 10240 * 10240;  // tar writes whole records of 10 KiB
  // Before a byte is written: a stick too small should say so now, not after an hour.
  if (base::error e = roomFor(folder, texts::theModelLower(), expected)) return e;
  out.say(texts::savingModel(gigabytes(expected)));
  base::UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return base::systemError(texts::couldNotMake(partial), errno);
  classroom::sha256 hash;
  modelArchiveCheck archive;
  std::atomic<int64_t> written{0};
  base::error writeErr;
  bridge::commandStreams streams{
      .input = -1, .onData = [&](std::string_view piece) {
        if (!writeErr) writeErr = archive.feed(piece);
        for (size_t at = 0; !writeErr && at < piece.size();) {
          ssize_t n = ::write(fd.get(), piece.data() + at, piece.size() - at);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            writeErr = base::systemError(texts::couldNotWriteFile(partial), errno);
            break;
          }
          at += static_cast<size_t>(n);
        }
        if (writeErr) return false;
        hash.update(piece);
        written += static_cast<int64_t>(piece.size());
        return true;
      }};
  bridge::progressTick tick =
      progressLines(out, [&written, expected] { return progressText(written.load(), expected); });
  base::error ran = bridge::runStreaming(60min, kPodman, args, streams, tick).err;
  if (writeErr) return writeErr;
  if (ran) return wrap(ran, texts::couldNotSaveModel());
  if (base::error e = archive.finish()) return e;
  if (base::error e = base::fullFsync(fd.get())) return wrap(e, texts::couldNotSave(partial));
  model.Name = kPackagedModel;
  model.File = kModelArchiveName;
  model.Bytes = written.load();
  model.Sha256 = hash.hexDigest();
  return {};
}

base::error writeIndex(const std::string& folder, const packageIndex& index) {
  const std::string path = folder + "/" + kIndexName;
  const std::string tmp = path + ".tmp";
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return base::systemError(texts::couldNotMake(tmp), errno);
  const std::string text = encodePackageIndex(index);
  base::error err;
  for (size_t at = 0; !err && at < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = base::systemError(texts::couldNotWriteFile(tmp), errno);
    if (n > 0) at += static_cast<size_t>(n);
  }
  if (!err) err = base::fullFsync(fd.get());
  fd.reset();
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = base::systemError(texts::couldNotSave(path), errno);
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (dir) (void)base::fullFsync(dir.get());  // the rename itself; a share may refuse
  return {};
}

}  // namespace

std::string gigabytes(int64_t bytes) {
  std::string text = fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

namespace {

madePackage makeIn(const std::string& dir, std::string_view reference, std::string_view arch,
                   const makerOutput& out, const machineImageSource* machine, bool& created) {
  madePackage made;
  made.dir = runtime::joinPath({dir, kPackageFolderName});
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    made.err = base::newError(texts::folderMissing(dir));
    return made;
  }
  created = ::mkdir(made.dir.c_str(), 0755) == 0;
  if (!created && errno != EEXIST) {
    made.err = base::systemError(texts::couldNotMake(made.dir), errno);
    return made;
  }
  out.say(texts::makingPackage(made.dir));

  // An earlier package's image for the other arch stays; anything it says of this arch
  // or of the model is replaced.
  packageIndex index;
  index.Format = kPackageFormat;
  readPackage earlier = readPackageAt(made.dir);
  if (!earlier.err) {
    for (const packageImage& i : earlier.package.index.Images) {
      if (i.Arch != arch) index.Images.push_back(i);
    }
    index.Machines = earlier.package.index.Machines;
  }

  partialFiles partial;
  packageImage image{.Reference = std::string(reference),
                     .Arch = std::string(arch),
                     .File = fmt::format("ollama-{}.tar", arch),
                     .Bytes = 0,
                     .Sha256 = ""};
  const std::string imagePartial = partial.add(fmt::format("{}/{}.partial", made.dir, image.File));
  if (base::error e = saveImage(imagePartial, reference, image, out)) {
    made.err = e;
    return made;
  }
  packageModel model;
  const std::string modelPartial =
      partial.add(fmt::format("{}/{}.partial", made.dir, kModelArchiveName));
  if (base::error e = saveModel(modelPartial, made.dir, model, out)) {
    made.err = e;
    return made;
  }
  std::vector<std::pair<std::string, std::string>> into{
      {imagePartial, made.dir + "/" + image.File}, {modelPartial, made.dir + "/" + model.File}};
  savedMachineImage disk;
  if (machine) {
    const std::string file = machineImageFileName(machine->kind, machine->suffix);
    const std::string diskPartial = partial.add(fmt::format("{}/{}.partial", made.dir, file));
    out.say(texts::copyingMachineImage());
    disk = saveMachineImage(diskPartial, file, *machine);
    if (disk.err) {
      made.err = disk.err;
      return made;
    }
    if (disk.found) {
      into.emplace_back(diskPartial, made.dir + "/" + file);
    } else {
      out.say(texts::machineImageNotKept());
    }
  }
  // Into place together, just before pakke.json: until then an earlier package stays whole.
  for (const auto& [from, to] : into) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      made.err = base::systemError(texts::couldNotSave(to), errno);
      return made;
    }
  }
  partial.keep();
  index.Images.push_back(image);
  index.Model = model;
  if (disk.found) {
    std::erase_if(index.Machines, [&](const packageMachine& m) {
      return m.Podman == disk.entry.Podman && m.Disk == disk.entry.Disk &&
             m.Arch == disk.entry.Arch;
    });
    index.Machines.push_back(disk.entry);
  }
  index.Made = madeNow();
  out.say(texts::writingIndex());
  if (base::error e = writeIndex(made.dir, index)) {
    made.err = e;
    return made;
  }
  for (const packageImage& i : index.Images) made.bytes += i.Bytes;
  made.bytes += model.Bytes;
  for (const packageMachine& m : index.Machines) made.bytes += m.Bytes;
  return made;
}

}  // namespace

madePackage makePackage(const std::string& dir, std::string_view reference, std::string_view arch,
                        const makerOutput& out, const machineImageSource* machine) {
  bool created = false;
  madePackage made = makeIn(dir, reference, arch, out, machine, created);
  // A folder this run made and could not fill goes again; rmdir leaves one with files.
  if (made.err && created) ::rmdir(made.dir.c_str());
  return made;
}

}  // namespace classroom

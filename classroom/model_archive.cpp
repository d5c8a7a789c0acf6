#include "classroom/model_archive.hpp"

#include <algorithm>
#include <cstring>
#include <map>

#include "base/json_read.hpp"
#include "base/text.hpp"
#include "texts/texts.hpp"

namespace classroom {

namespace {

using base::jsonReader;

constexpr size_t kBlock = 512;

// The archive's own entry names may be part of `what`: logged on one line, escaped.
base::error refused(std::string_view what) {
  return base::fromOutside(base::newError(texts::archiveUnusable(what)));
}

// A header's NUL-terminated text field.
std::string_view field(const unsigned char* block, size_t offset, size_t length) {
  const char* p = reinterpret_cast<const char*>(block) + offset;
  return std::string_view(p, ::strnlen(p, length));
}

// An octal number field, as tar writes sizes and sums: digits, then NUL or blanks.
bool octal(const unsigned char* block, size_t offset, size_t length, uint64_t& out) {
  out = 0;
  size_t i = offset;
  const size_t end = offset + length;
  while (i < end && block[i] == ' ') ++i;
  bool any = false;
  for (; i < end && block[i] >= '0' && block[i] <= '7'; ++i) {
    if (out > (UINT64_MAX >> 3)) return false;
    out = out * 8 + (block[i] - '0');
    any = true;
  }
  for (; i < end; ++i) {
    if (block[i] != ' ' && block[i] != '\0') return false;
  }
  return any;
}

bool isBlobPath(std::string_view path) {
  constexpr std::string_view prefix = "models/blobs/sha256-";
  return path.substr(0, prefix.size()) == prefix && isSha256Hex(path.substr(prefix.size()));
}

bool readBlob(jsonReader& r, manifestBlob& b) {
  if (!r.enterObject()) return false;
  std::string key;
  bool ok = true;
  while (r.nextMember(key)) {
    if (base::keyIs(key, "digest")) {
      ok = r.read(b.Digest) && ok;
    } else if (base::keyIs(key, "size")) {
      ok = r.read(b.Size) && ok;
    } else {
      r.skip();
    }
  }
  return ok && isSha256Digest(b.Digest) && b.Size >= 0;
}

}  // namespace

std::string blobPath(std::string_view digest) {
  std::string name(digest);
  std::replace(name.begin(), name.end(), ':', '-');
  return fmt::format("{}/{}", kBlobsDir, name);
}

decodedManifest decodeModelManifest(std::string_view text) {
  auto bad = [](std::string_view what) {
    return decodedManifest{{}, base::newError(texts::manifestInvalid(what))};
  };
  if (text.size() > kMaxManifestBytes) return bad(texts::tooLarge());
  jsonReader r(text, 32);
  modelManifest m;
  bool config = false;
  bool layers = false;
  if (!r.enterObject()) return bad(texts::notJsonObject());
  std::string key;
  while (r.nextMember(key)) {
    if (base::keyIs(key, "config")) {
      manifestBlob b;
      if (!readBlob(r, b)) return bad(texts::configNoDigest());
      m.blobs.insert(m.blobs.begin(), b);
      config = true;
    } else if (base::keyIs(key, "layers")) {
      if (!r.enterArray()) return bad(texts::layersNotList());
      while (r.nextElement()) {
        manifestBlob b;
        if (!readBlob(r, b)) return bad(texts::layerNoDigest());
        m.blobs.push_back(b);
        layers = true;
      }
    } else {
      r.skip();
    }
  }
  if (r.failed()) return {{}, wrap(r.err(), texts::manifestInvalidPlain())};
  if (!config || !layers) return bad(texts::noConfigOrLayers());
  return {std::move(m), {}};
}

base::error modelArchiveCheck::header(const unsigned char* block) {
  if (std::all_of(block, block + kBlock, [](unsigned char c) { return c == 0; })) {
    ended_ = true;
    return {};
  }
  uint64_t sum = 0;
  if (!octal(block, 148, 8, sum)) return refused(texts::badTarBlock());
  uint64_t actual = 0;
  for (size_t i = 0; i < kBlock; ++i) actual += (i >= 148 && i < 156) ? ' ' : block[i];
  if (actual != sum) return refused(texts::tarChecksum());
  std::string_view magic = field(block, 257, 6);
  if (magic != "ustar" && magic != "ustar ") return refused(texts::notTar());
  // POSIX ustar keeps a name prefix at 345; GNU tar keeps times there instead.
  if (magic == "ustar" && !field(block, 345, 155).empty()) {
    return refused(texts::longName());
  }
  const std::string name(field(block, 0, 100));
  const unsigned char type = block[156];
  if (type != '0' && type != '\0') {
    return refused(texts::notARegularFile(name));
  }
  uint64_t size = 0;
  if (!octal(block, 124, 12, size)) return refused(texts::badSize(name));
  if (name == kManifestPath) {
    if (manifestSeen_) return refused(texts::manifestTwice());
    if (size > kMaxManifestBytes) return refused(texts::manifestTooLarge());
    manifestSeen_ = true;
    inManifest_ = true;
  } else if (isBlobPath(name)) {
    if (!blobs_.insert(name).second) return refused(texts::entryTwice(name));
    if (manifestDecoded_) {
      if (base::error e = blobAgainstManifest(name, size)) return e;
    }
    blobSizes_.emplace_back(name, size);
    inManifest_ = false;
  } else {
    return refused(texts::notPartOfModel(name));
  }
  padding_ = (kBlock - size % kBlock) % kBlock;
  dataLeft_ = size + padding_;
  if (inManifest_ && size == 0) return manifestRead();
  return {};
}

base::error modelArchiveCheck::manifestRead() {
  inManifest_ = false;
  decodedManifest d = decodeModelManifest(manifestText_);
  if (d.err) return wrap(d.err, texts::archiveUnusablePlain());
  manifest_ = std::move(d.manifest);
  manifestSha_ = sha256Of(manifestText_);
  manifestDecoded_ = true;
  // Blobs that came before it are judged now.
  for (const auto& [path, size] : blobSizes_) {
    if (base::error e = blobAgainstManifest(path, size)) return e;
  }
  return {};
}

base::error modelArchiveCheck::blobAgainstManifest(const std::string& path, uint64_t size) const {
  bool named = false;
  for (const manifestBlob& b : manifest_.blobs) {
    if (blobPath(b.Digest) != path) continue;
    named = true;
    if (b.Size > 0 && static_cast<uint64_t>(b.Size) != size) {
      return refused(texts::sizeNotAsManifest(path));
    }
  }
  if (!named) return refused(texts::notPartOfModel(path));
  return {};
}

base::error modelArchiveCheck::feed(std::string_view piece) {
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  size_t n = piece.size();
  while (n > 0) {
    if (ended_) {
      // What follows the end is tar's padding, zeros to the end of its record; anything
      // else is something a reader of the archive might take for more of it.
      if (std::any_of(p, p + n, [](unsigned char c) { return c != 0; })) {
        return refused(texts::dataAfterArchiveEnd());
      }
      return {};
    }
    if (dataLeft_ > 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(dataLeft_, n));
      if (inManifest_ && dataLeft_ > padding_) {
        size_t text = static_cast<size_t>(std::min<uint64_t>(take, dataLeft_ - padding_));
        manifestText_.append(reinterpret_cast<const char*>(p), text);
        if (text == dataLeft_ - padding_) {
          if (base::error e = manifestRead()) return e;
        }
      }
      dataLeft_ -= take;
      if (dataLeft_ < padding_) padding_ = dataLeft_;
      p += take;
      n -= take;
      continue;
    }
    size_t take = std::min(kBlock - block_.size(), n);
    block_.append(reinterpret_cast<const char*>(p), take);
    p += take;
    n -= take;
    if (block_.size() == kBlock) {
      base::error e = header(reinterpret_cast<const unsigned char*>(block_.data()));
      block_.clear();
      if (e) return e;
    }
  }
  return {};
}

base::error modelArchiveCheck::finish() {
  if (!ended_ || dataLeft_ > 0 || !block_.empty()) return refused(texts::archiveEndsEarly());
  if (!manifestSeen_ || !manifestDecoded_) return refused(texts::manifestMissing());
  for (const manifestBlob& b : manifest_.blobs) {
    const std::string path = blobPath(b.Digest);
    if (!blobs_.count(path)) return refused(texts::blobMissing(path));
  }
  return {};
}

base::error checkLanded(const modelArchiveCheck& archive, std::string_view sumLines) {
  std::map<std::string, std::string> want{{kManifestPath, archive.manifestSha256()}};
  for (const manifestBlob& b : archive.manifest().blobs) {
    want[blobPath(b.Digest)] = b.Digest.substr(kDigestPrefix.size());
  }
  std::map<std::string, std::string> got;
  for (const std::string& line : base::split(sumLines, '\n')) {
    if (line.size() > 66 && isSha256Hex(line.substr(0, 64)) && line.substr(64, 2) == "  ") {
      got[line.substr(66)] = line.substr(0, 64);
    }
  }
  for (const auto& [path, sum] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      return wrap(base::newError(texts::notCopiedRight(path)), texts::modelCopyIncomplete());
    }
    if (it->second != sum) return base::newError(texts::notCopiedRight(path));
  }
  return {};
}

}  // namespace classroom

#include "classroom/package_index.hpp"

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "classroom/sha256.hpp"
#include "texts/texts.hpp"

namespace classroom {

namespace {

using base::jsonReader;

// The index's own keys and values may be part of `what`: logged on one line, escaped.
base::error invalid(std::string_view what) {
  return base::fromOutside(base::newError(texts::indexInvalid(what)));
}

// Reads the members of one file entry; `extra` takes the keys only an image has.
template <class Entry, class Extra>
base::error readEntry(jsonReader& r, Entry& e, std::string_view what, Extra extra) {
  if (!r.enterObject()) {
    r.skip();
    return invalid(texts::entryNotObject(what));
  }
  base::error err;
  auto mismatch = [&](std::string_view key) {
    if (!err) err = invalid(texts::entryKeyWrongType(key, what));
  };
  std::string key;
  while (r.nextMember(key)) {
    if (base::keyIs(key, "file")) {
      if (!r.read(e.File)) mismatch("file");
    } else if (base::keyIs(key, "bytes")) {
      if (!r.read(e.Bytes)) mismatch("bytes");
    } else if (base::keyIs(key, "sha256")) {
      if (!r.read(e.Sha256)) mismatch("sha256");
    } else if (!extra(key, mismatch)) {
      r.skip();
    }
  }
  if (err) return err;
  if (!isPlainFileName(e.File)) {
    return invalid(texts::entryFileOutside(what, e.File));
  }
  if (e.Bytes <= 0) return invalid(texts::entryNoSize(what));
  if (!isSha256Hex(e.Sha256)) return invalid(texts::entryNoSha(what));
  return {};
}

}  // namespace

const packageImage* packageIndex::imageFor(std::string_view arch) const {
  for (const packageImage& i : Images) {
    if (i.Arch == arch) return &i;
  }
  return nullptr;
}

const packageMachine* packageIndex::machineFor(std::string_view podman, std::string_view disk,
                                               std::string_view arch) const {
  for (const packageMachine& m : Machines) {
    if (m.Podman == podman && m.Disk == disk && m.Arch == arch) return &m;
  }
  return nullptr;
}

bool isPlainFileName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

decodedIndex decodePackageIndex(std::string_view text) {
  if (text.size() > kMaxIndexBytes) {
    return {{}, invalid(texts::largerThanKiB(kMaxIndexBytes / 1024))};
  }
  jsonReader r(text, kMaxIndexDepth);
  packageIndex index;
  base::error err;
  auto keep = [&](base::error e) {
    if (!err) err = e;
  };
  bool formatSeen = false;
  base::error formatErr;
  if (!r.enterObject()) {
    r.skip();
    if (r.failed()) return {{}, wrap(r.err(), texts::indexInvalidPlain())};
    return {{}, invalid(texts::notJsonObject())};
  }
  std::string key;
  while (r.nextMember(key)) {
    if (base::keyIs(key, "format")) {
      formatSeen = true;
      if (!r.read(index.Format)) formatErr = invalid(texts::formatNotInteger());
    } else if (base::keyIs(key, "made")) {
      if (!r.read(index.Made)) keep(invalid(texts::madeNotText()));
    } else if (base::keyIs(key, "images")) {
      index.Images.clear();
      if (!r.enterArray()) {
        if (r.peek() != jsonReader::kind::null) keep(invalid(texts::imagesNotList()));
        r.skip();
        continue;
      }
      while (r.nextElement()) {
        packageImage image;
        keep(readEntry(r, image, texts::anImage(), [&](const std::string& k, auto& mismatch) {
          if (base::keyIs(k, "reference")) {
            if (!r.read(image.Reference)) mismatch("reference");
          } else if (base::keyIs(k, "arch")) {
            if (!r.read(image.Arch)) mismatch("arch");
          } else if (base::keyIs(k, "ollama")) {
            if (!r.read(image.Ollama)) mismatch("ollama");
          } else {
            return false;
          }
          return true;
        }));
        if (image.Arch != "amd64" && image.Arch != "arm64") {
          keep(invalid(texts::unknownArch(image.Arch)));
        } else if (index.imageFor(image.Arch)) {
          keep(invalid(texts::twoImagesFor(image.Arch)));
        }
        if (image.Reference.empty()) keep(invalid(texts::imageNoReference()));
        index.Images.push_back(std::move(image));
      }
    } else if (base::keyIs(key, "machines")) {
      // A disk type or processor this launcher does not know is kept and never matches:
      // a newer maker's entry must not cost the class the image and the model.
      index.Machines.clear();
      if (!r.enterArray()) {
        if (r.peek() != jsonReader::kind::null)
          keep(invalid(texts::say(texts::id::machinesNotList)));
        r.skip();
        continue;
      }
      while (r.nextElement()) {
        packageMachine m;
        keep(readEntry(r, m, texts::aMachineImage(), [&](const std::string& k, auto& mismatch) {
          std::string* field = base::keyIs(k, "podman")     ? &m.Podman
                               : base::keyIs(k, "disk")     ? &m.Disk
                               : base::keyIs(k, "arch")     ? &m.Arch
                               : base::keyIs(k, "manifest") ? &m.Manifest
                               : base::keyIs(k, "upstream") ? &m.Upstream
                                                            : nullptr;
          if (!field) return false;
          if (!r.read(*field)) mismatch(k);
          return true;
        }));
        if (m.Podman.empty() || m.Disk.empty() || m.Arch.empty()) {
          keep(invalid(texts::say(texts::id::machineImageIncomplete)));
        } else if (!m.Manifest.empty() && !isSha256Digest(m.Manifest)) {
          keep(invalid(texts::entryKeyWrongType("manifest", texts::aMachineImage())));
        } else if (index.machineFor(m.Podman, m.Disk, m.Arch)) {
          keep(invalid(texts::twoMachineImagesFor(m.Podman, m.Disk, m.Arch)));
        }
        index.Machines.push_back(std::move(m));
      }
    } else if (base::keyIs(key, "model")) {
      if (r.peek() == jsonReader::kind::null) {
        r.skip();
        index.Model.reset();
        continue;
      }
      packageModel model;
      keep(readEntry(r, model, texts::theModel(), [&](const std::string& k, auto& mismatch) {
        if (!base::keyIs(k, "name")) return false;
        if (!r.read(model.Name)) mismatch("name");
        return true;
      }));
      if (model.Name.empty()) keep(invalid(texts::modelNoName()));
      index.Model = std::move(model);
    } else {
      r.skip();
    }
  }
  // Syntax first, as a reader reports it: a cut-off file is "not JSON", whatever it held.
  if (r.failed()) return {{}, wrap(r.err(), texts::indexInvalidPlain())};
  if (!r.atEnd()) return {{}, invalid(texts::moreThanOneValue())};
  if (!formatSeen) return {{}, invalid(texts::formatMissing())};
  if (formatErr) return {{}, formatErr};
  if (index.Format != kPackageFormat) {
    return {{}, base::newError(texts::formatUnsupported(index.Format, kPackageFormat))};
  }
  if (err) return {{}, err};
  return {std::move(index), {}};
}

std::string encodePackageIndex(const packageIndex& index) {
  nlohmann::ordered_json j;
  j["format"] = index.Format;
  j["made"] = index.Made;
  j["images"] = nlohmann::ordered_json::array();
  for (const packageImage& i : index.Images) {
    nlohmann::ordered_json entry = {{"reference", i.Reference}, {"arch", i.Arch}};
    if (!i.Ollama.empty()) entry["ollama"] = i.Ollama;
    entry.update({{"file", i.File}, {"bytes", i.Bytes}, {"sha256", i.Sha256}});
    j["images"].push_back(std::move(entry));
  }
  if (index.Model) {
    const packageModel& m = *index.Model;
    j["model"] = {{"name", m.Name}, {"file", m.File}, {"bytes", m.Bytes}, {"sha256", m.Sha256}};
  }
  if (!index.Machines.empty()) {
    j["machines"] = nlohmann::ordered_json::array();
    for (const packageMachine& m : index.Machines) {
      nlohmann::ordered_json entry = {{"podman", m.Podman}, {"disk", m.Disk},
                                      {"arch", m.Arch},     {"file", m.File},
                                      {"bytes", m.Bytes},   {"sha256", m.Sha256}};
      if (!m.Manifest.empty()) entry["manifest"] = m.Manifest;
      if (!m.Upstream.empty()) entry["upstream"] = m.Upstream;
      j["machines"].push_back(std::move(entry));
    }
  }
  // Our own texts only: nothing here is invalid UTF-8, so dump cannot throw.
  return j.dump(1) + "\n";
}

}  // namespace classroom

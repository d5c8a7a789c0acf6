#include "runtime/language_choice.hpp"

#include "base/text.hpp"

namespace runtime {

std::optional<texts::standard> standardOfTag(std::string_view tag) {
  // The language is what comes before the region or script: "nb-NO", "nn_NO", "no".
  const std::string language = base::toLower(tag.substr(0, tag.find_first_of("-_")));
  if (language == "nn") return texts::standard::nynorsk;
  if (language == "nb" || language == "no") return texts::standard::bokmaal;
  return std::nullopt;
}

languageChoice chooseLanguage(std::optional<texts::standard> fromIt,
                              const std::vector<std::string>& preferred) {
  if (fromIt) return {*fromIt, languageSource::itSetting};
  for (const std::string& tag : preferred) {
    if (std::optional<texts::standard> s = standardOfTag(tag))
      return {*s, languageSource::macLanguages};
  }
  return {};
}

}  // namespace runtime

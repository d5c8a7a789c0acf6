// Which written standard the launcher speaks: Nynorsk where the school writes Nynorsk,
// else Bokmål. Chosen once at start-up, before the first text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "texts/texts.hpp"

namespace runtime {

// The standard a language tag of the Mac's list names: "nn", "nn-NO", "nn_NO" Nynorsk;
// "nb…" and "no…" (Norwegian without a standard) Bokmål; any other language none.
std::optional<texts::standard> standardOfTag(std::string_view tag);

enum class languageSource { itSetting, macLanguages, fallback };

struct languageChoice {
  texts::standard standard = texts::standard::bokmaal;
  languageSource source = languageSource::fallback;
};

// IT's setting when there is one; else the first Norwegian among the Mac's preferred
// languages, the others passed over; else Bokmål.
languageChoice chooseLanguage(std::optional<texts::standard> fromIt,
                              const std::vector<std::string>& preferred);

}  // namespace runtime

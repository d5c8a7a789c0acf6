#include "texts/texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using texts::id;
using texts::standard;

// The replacement fields of a format, in order ("{}", "{:.1f}"); "{{" and "}}" are text.
std::vector<std::string> fieldsOf(std::string_view format) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '{' && i + 1 < format.size() && format[i + 1] == '{') {
      ++i;
    } else if (format[i] == '{') {
      std::size_t end = format.find('}', i);
      out.emplace_back(format.substr(i, end == std::string_view::npos ? end : end - i + 1));
      if (end == std::string_view::npos) break;
      i = end;
    }
  }
  return out;
}

// Words in lower case: runs of letters, ASCII or Latin-1 (æ, ø, å, é, …, two bytes in
// UTF-8); anything else (blanks, «», …, –, digits) parts them.
std::vector<std::string> wordsOf(std::string_view s) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.push_back(std::move(word));
    word.clear();
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (c == 0xC3 && i + 1 < s.size()) {
      word += s.substr(i, 2);  // U+00C0 to U+00FF: the Latin-1 letters
      ++i;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

// Words that exist only in Bokmål: a Nynorsk text that holds one was not translated.
constexpr std::string_view kBokmaalOnly[] = {"ikke", "hva", "hvordan", "hvis",
                                             "noen", "mye", "bare",    "fra",
                                             "ble",  "jeg", "hvorfor", "vennligst"};

std::string nameOf(std::size_t i) {
  return fmt::format("{} (Bokmål: \"{}\")", texts::kNames[i], texts::kBokmaal[i].format);
}

TEST(Texts, EveryTextHasANynorskFormWithTheSameValuesInTheSameOrder) {
  ASSERT_GT(texts::kCount, 0u);
  for (std::size_t i = 0; i < texts::kCount; ++i) {
    EXPECT_EQ(fieldsOf(texts::kNynorsk[i].format), fieldsOf(texts::kBokmaal[i].format))
        << nameOf(i) << ", Nynorsk: \"" << texts::kNynorsk[i].format << "\"";
    EXPECT_FALSE(texts::kNynorsk[i].format.empty()) << nameOf(i);
  }
}

TEST(Texts, ATextWithoutValuesHoldsNoBraceSoItReadsAsWritten) {
  for (std::size_t i = 0; i < texts::kCount; ++i) {
    for (const texts::entry* table : {texts::kBokmaal, texts::kNynorsk}) {
      std::string_view f = table[i].format;
      if (!fieldsOf(f).empty()) continue;
      EXPECT_EQ(f.find_first_of("{}"), std::string_view::npos) << nameOf(i) << ": \"" << f << "\"";
      EXPECT_EQ(texts::say(table[i].name), texts::formatOf(table[i].name, texts::inUse()));
    }
  }
}

TEST(Texts, TheFieldReaderSeesOrderAndEscapes) {
  // The check above is only as good as this reader: a swapped pair must differ.
  EXPECT_NE(fieldsOf("{} av {:.1f}"), fieldsOf("{:.1f} av {}"));
  EXPECT_EQ(fieldsOf("{{ikkje}} {}"), std::vector<std::string>{"{}"});
  EXPECT_NE(fieldsOf("{} {}"), fieldsOf("{}"));
}

TEST(Texts, NoNynorskTextHoldsAWordThatExistsOnlyInBokmaal) {
  for (std::size_t i = 0; i < texts::kCount; ++i) {
    for (const std::string& w : wordsOf(texts::kNynorsk[i].format)) {
      for (std::string_view bad : kBokmaalOnly) {
        EXPECT_NE(w, bad) << nameOf(i) << ", Nynorsk: \"" << texts::kNynorsk[i].format << "\"";
      }
    }
  }
}

TEST(Texts, TheWordReaderFindsBokmaalWordsWhateverTheirCaseAndNeighbours) {
  EXPECT_EQ(wordsOf("Ikke «bare» (fra):"), (std::vector<std::string>{"ikke", "bare", "fra"}));
  EXPECT_EQ(wordsOf("ikkje-berre"), (std::vector<std::string>{"ikkje", "berre"}));
  EXPECT_EQ(wordsOf("Frå – «kva»…"), (std::vector<std::string>{"fr\xC3\xA5", "kva"}));
}

TEST(Texts, TheChosenStandardIsTheOneSaid) {
  EXPECT_EQ(texts::inUse(), standard::bokmaal);
  EXPECT_EQ(texts::secondInstance(), "Fjelltavlaren starter allerede. Vent litt …");
  texts::use(standard::nynorsk);
  EXPECT_EQ(texts::secondInstance(), texts::formatOf(id::secondInstance, standard::nynorsk));
  EXPECT_NE(texts::secondInstance(), "Fjelltavlaren starter allerede. Vent litt …");
  texts::use(standard::bokmaal);
  EXPECT_EQ(texts::secondInstance(), "Fjelltavlaren starter allerede. Vent litt …");
}

TEST(Texts, ValuesFillBothStandards) {
  EXPECT_EQ(texts::modelPercent(50), "Språkmodellen er 50 % nedlastet …");
  texts::use(standard::nynorsk);
  std::string nn = texts::modelPercent(50);
  texts::use(standard::bokmaal);
  EXPECT_NE(nn.find("50 %"), std::string::npos) << nn;
}

}  // namespace

// The message table in both languages, the choice of language from the
// locale, and the application's message box.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "app/messages.h"
#include "platform/ui/resource.h"
#include "platform/base/wstr.h"
#include "support/test_support.h"

namespace vanu {
namespace {

using test::BoxRecorder;
using test::U8;

// Sets locale variables for one test and restores them afterwards.
class LocaleEnv {
 public:
  // Records each variable's value, or its absence, so the destructor can restore it exactly,
  // including unsetting it.
  LocaleEnv() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
  }
  ~LocaleEnv() {
    // A variable that was absent is unset again rather than left empty.
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  // Null unsets a variable, while "" sets it to empty; the language lookup treats these two cases
  // alike, but the test below uses both.
  void Set(const char* lc_all, const char* lc_messages, const char* lang) {
    const char* values[] = {lc_all, lc_messages, lang};
    for (int i = 0; i < 3; ++i) {
      if (values[i]) {
        setenv(kNames[i], values[i], 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }

 private:
  static constexpr const char* kNames[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::map<std::string, std::optional<std::string>> saved_;
};

// The text is converted to UTF-8 with U8, so it can be compared with the literals below.
std::string Load(UINT id) {
  WCHAR buffer[1024];
  LoadMessage(id, buffer, 1024);
  return U8(buffer);
}

// "<missing>" turns an absent id into a visible value in failure output instead of a null
// dereference.
std::string Text(UINT id, LANGID language) {
  LPCWSTR s = FindStringResource(id, language);
  return s ? U8(s) : std::string("<missing>");
}

// The printf conversions of a text, in order: '%', digits, a letter.
std::string Conversions(const std::string& text) {
  // Plain ASCII ranges, independent of the C locale.
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::string out;
  // "%02X %02X ... ..." yields "%02X %02X ", "%s" yields "%s ", and a '%' followed by a space adds
  // nothing; multibyte UTF-8 bytes are never letters.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    size_t end = i + 1;
    while (end < text.size() && is_digit(text[end])) ++end;
    if (end < text.size() && is_letter(text[end])) {
      out += text.substr(i, end + 1 - i) + " ";
      // Moves to the letter, so the loop's ++i continues after the conversion.
      i = end;
    }
  }
  return out;
}

TEST(MessageTable, EveryIdInBothLanguagesWithTheSameConversions) {
  // These ids inside the range must be absent from the table.
  const std::set<UINT> unused = {166, 169, 173, 174};
  std::set<UINT> in_table;
  for (const StringResource& s : MessageTable()) in_table.insert(s.id);
  // 131 to 182 spans 52 ids; without the 4 unused ones, that leaves the 48 checked below.
  for (UINT id = 131; id <= 182; ++id) {
    SCOPED_TRACE(id);
    if (unused.count(id)) {
      EXPECT_EQ(in_table.count(id), 0u);
      EXPECT_EQ(FindStringResource(id, LANG_ENGLISH_US), nullptr);
      continue;
    }
    const std::string en = Text(id, LANG_ENGLISH_US);
    const std::string ja = Text(id, LANG_JAPANESE_JP);
    EXPECT_FALSE(en.empty());
    EXPECT_FALSE(ja.empty());
    EXPECT_NE(en, "<missing>");
    EXPECT_NE(ja, "<missing>");
    // A translation copied into the wrong column would show up here.
    EXPECT_NE(en, ja);
    // Same conversions in the same order, so one argument list fits both languages; for 161, both
    // give "%02X %02X ".
    EXPECT_EQ(Conversions(en), Conversions(ja));
  }
  // Together with the range check, this rules out any id outside 131 to 182.
  EXPECT_EQ(in_table.size(), 48u);
}

// Every text of the table in both languages, character for character. The
// full-width and half-width forms and the ideographic space are written as
// escapes so that they cannot pass for their ASCII look-alikes; the program's
// own spellings, line breaks and doubled spaces are kept as they are.
TEST(MessageTable, EveryTextKeepsItsExactCharacters) {
  struct Row {
    UINT id;
    const char* english;
    const char* japanese;
  };
  const Row rows[] = {
      {131, "Success!",
       "成功!"},
      {132, "Fail",
       "失敗!"},
      {133, "VanuVanu Initialize Fail!",
       "VanuVanuの初期化に失敗!\nVanuVanuを終了します"},
      {134, "Encryption Success!",
       "暗号化に成功!"},
      {135, "< Drag and Drop Here! >",
       "ここにファイルやフォルダをドラッグ\uFF06ドロップすることもできます"},
      {136, "Verify Fail",
       "ベリファイ失敗"},
      {137, "Cancel",
       "キャンセル"},
      {138, "Zorbit is not installed.",
       "Zorbitがインストールされていません"},
      {139, "Insert IC Card",
       "ICカードを挿入してください"},
      {140, "BUSY",
       "処理中"},
      {141, "Input Filename.",
       "入力ファイルを設定してください。"},
      {142, "Invalid Filename.",
       "入力ファイル名が誤りです"},
      {143, "\nIssuer\n",
       "\n発行元(Issuer)\n"},
      {144, "Work Directory Invalid",
       "ワークディレクトリが有効ではありません。"},
      {145, "Decryption Success!",
       "復号化成功!"},
      {146, "Incorrect Password or File is Corrupted.",
       "パスワードが間違っています。あるいはファイルが壊れている可能性もあります。"},
      {147, "Verify Success!",
       "ベリファイ成功!"},
      {148, "If you don't make directory, you may overwrite exist file.\nAre you OK?",
       "ディレクトリを作成しない場合、既存のファイルに追加して展開される恐れがあります。\n良いですか?"},
      {149, "This file is not VanuVanu File.",
       "VanuVanuで暗号化されたファイルではありません"},
      {150, "The format is not support in this version.",
       "このバージョンでは対応していない形式です"},
      {151, "\nSubject\n",
       "\n発行先(Subject)\n"},
      {152, "Select Folder",
       "フォルダの選択"},
      {153, "This file is not compress format.",
       "ファイルが暗号圧縮形式ではありません"},
      {154, "You can't select 'Verify option' and '7z option' at same time.",
       "ベリファイと7zオプションは同時に\nチェックすることはできません。"},
      {155, "Input File Encrypt Password",
       "ファイル暗号のパスワードを入力してください。"},
      {156, "Too long password.",
       "パスワードは32文字以内です"},
      {157, "more two keys in smart card.",
       "ICカードに鍵が\uFF12個以上あります"},
      {158, "Directory Name is Lost for Root Drive. Are you OK?",
       "ルートドライブでは、ディレクトリ名は保存できません。\nディレクトリ名を保存せずに処理を開始しますか?"},
      {159, "The folder is already exist.",
       "既にディレクトリが存在します"},
      {160, "Please 'Set' button and Select Folder.",
       "設定ボタンをクリックしてホルダを指定してください"},
      {161, "This file was encrypted by certificate whose sha1 value is %02X %02X ... ...",
       "ハッシュ値(SHA-1)が    %02X %02X\nで始まる証明書で暗号化されています"},
      {162, "The file is select. Ignore Compress Option?",
       "フォルダではないため圧縮オプションは無視されます"},
      {163, "The file is select. Ignore No Dir Option?",
       "フォルダではないためディレクトリ省略オプションは無視されます"},
      {164, "Password Unmatch!",
       "\uFF8A\uFF9F\uFF7D\uFF9C\uFF70\uFF84\uFF9Eが一致していません"},
      {165, "Read Access Permission Check FAIL",
       "リードアクセス許可の\uFF81\uFF6A\uFF6F\uFF78に失敗しました。"},
      {167, "Not Folder.",
       "フォルダではありません"},
      {168, "Read Access Permission Check MAX_PATH Over",
       "リードアクセス許可\uFF81\uFF6A\uFF6F\uFF78でMAX_PATHの制限を越えました"},
      {170, "File not found.",
       "ファイルがありません"},
      {171, "Permission Deny!\n%s\n  Skip?",
       "リードアクセス許可のないフォルダを発見しました\n%s\nスキップしますか\uFF1F"},
      {172, "Not support smartcard key size",
       "サポートされないICカードの鍵のサイズです。"},
      {175, "Mutithread Option is enabl, but Mutithread is invalid.",
       "マルチスレッドオプションが有効になっていますが、マルチスレッドは無効です"},
      {176, "Mutithread function Initialize fail. Multithread is invalid.",
       "マルチスレッド機能の初期化に失敗しました、マルチスレッドは無効です"},
      {177, "\nSerial Number(Hex)\n",
       "\nシリアル番号 (16進数)\n"},
      {178, "\nCertificate Hash(SHA1)\n",
       "\n証明書のハッシュ値(SHA1)\n"},
      {179, "\n\nValid From ",
       "\n\n有効期間の開始\u3000"},
      {180, "\nValid To ",
       "\n有効期間の終了\u3000"},
      {181, "Smart card key size error\nInsert correct smart card.",
       "ICカードの鍵のサイズが異なります。\n正しいICカードをセットしてください。"},
      {182, "RSA Decrypt ERROR\nWrong Smart card?\n%08X",
       "RSA復号化エラー\n暗号化に使われたICカードではない可能性があります。\n%08X"},
  };
  // Each row is compared in both languages, code unit for code unit, after conversion to UTF-8.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(Text(r.id, LANG_ENGLISH_US), r.english);
    EXPECT_EQ(Text(r.id, LANG_JAPANESE_JP), r.japanese);
  }
}

TEST(MessageTable, FormatMessagesAreFilledInBothLanguages) {
  struct Case {
    LANGID language;
    UINT id;
    std::string expected;
  };
  // A non-ASCII path checks that a %s argument passes through intact in both languages.
  const std::u16string path = u"/home/ユーザー/秘密";
  const Case cases[] = {
      {LANG_ENGLISH_US, 161, "This file was encrypted by certificate whose sha1 value is 0A FF ... ..."},
      {LANG_JAPANESE_JP, 161, "ハッシュ値(SHA-1)が    0A FF\nで始まる証明書で暗号化されています"},
      {LANG_ENGLISH_US, 171, "Permission Deny!\n/home/ユーザー/秘密\n  Skip?"},
      {LANG_JAPANESE_JP, 171, "リードアクセス許可のないフォルダを発見しました\n/home/ユーザー/秘密\nスキップしますか？"},
      {LANG_ENGLISH_US, 182, "RSA Decrypt ERROR\nWrong Smart card?\n8010006E"},
      {LANG_JAPANESE_JP, 182, "RSA復号化エラー\n暗号化に使われたICカードではない可能性があります。\n8010006E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The override makes the language independent of the environment the test runs in.
    SetUILanguageOverride(c.language);
    WCHAR out[1024];
    // 161 takes two numbers printed as %02X: 0x0A gives "0A" and 0xFF gives "FF".
    if (c.id == 161) FormatMessageText(out, 1024, c.id, 0x0A, 0xFF);
    if (c.id == 171) FormatMessageText(out, 1024, c.id, path.c_str());
    // The unsigned argument printed as %08X gives "8010006E".
    if (c.id == 182) FormatMessageText(out, 1024, c.id, 0x8010006Eu);
    EXPECT_EQ(U8(out), c.expected);
  }
  // Cleared, so later tests follow the locale variables again.
  SetUILanguageOverride(0);

  // Boxes shown while it exists are read back through texts() and boxes().
  BoxRecorder boxes;
  SetUILanguageOverride(LANG_ENGLISH_US);
  // 0x12 and 0x34 appear as "12 34" in the shown text.
  ShowMessageFormat(161, MB_OK | MB_ICONINFORMATION, 0x12, 0x34);
  SetUILanguageOverride(0);
  ASSERT_EQ(boxes.texts().size(), 1u);
  EXPECT_EQ(boxes.texts()[0], "This file was encrypted by certificate whose sha1 value is 12 34 ... ...");
  EXPECT_EQ(boxes.boxes()[0].type, MB_OK | MB_ICONINFORMATION);
}

TEST(MessageTable, LanguageFollowsTheLocaleVariables) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    LANGID expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, "ja_JP.UTF-8", LANG_JAPANESE_JP},
      {nullptr, nullptr, "en_US.UTF-8", LANG_ENGLISH_US},
      {nullptr, nullptr, nullptr, LANG_ENGLISH_US},
      {"C", nullptr, "ja_JP.UTF-8", LANG_ENGLISH_US},         // LC_ALL wins
      {"", nullptr, "ja_JP.UTF-8", LANG_JAPANESE_JP},         // an empty variable does not count
      {nullptr, "ja_JP.eucJP", "en_GB.UTF-8", LANG_JAPANESE_JP},  // LC_MESSAGES before LANG
      {"ja", "en_US.UTF-8", nullptr, LANG_JAPANESE_JP},
      {nullptr, nullptr, "jv_ID", LANG_ENGLISH_US},
  };
  // Created before the loop, so every variable is restored when the test ends.
  LocaleEnv env;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lc_all ? c.lc_all : "-") + "/" + (c.lc_messages ? c.lc_messages : "-") + "/" +
                 (c.lang ? c.lang : "-"));
    env.Set(c.lc_all, c.lc_messages, c.lang);
    // No override is set here: {"C", -, "ja_JP"} gives English because LC_ALL decides, while {"",
    // -, "ja_JP"} skips the empty LC_ALL and reaches LANG.
    EXPECT_EQ(GetUserDefaultUILanguage(), c.expected);
  }

  // From here on, loading and message boxes follow a Japanese locale without any override.
  env.Set(nullptr, nullptr, "ja_JP.UTF-8");
  EXPECT_EQ(Load(140), "処理中");
  EXPECT_EQ(Load(131), "成功!");
  BoxRecorder boxes;
  ShowMessage(kMsgPasswordUnmatch);
  ASSERT_EQ(boxes.boxes().size(), 1u);
  // The same text as row 164's Japanese, which is written there with half-width katakana escapes.
  EXPECT_EQ(boxes.texts()[0], "ﾊﾟｽﾜｰﾄﾞが一致していません");
  EXPECT_EQ(boxes.boxes()[0].type, MB_OK | MB_ICONEXCLAMATION);
  EXPECT_EQ(boxes.boxes()[0].caption, std::u16string(GetAppName()));

  env.Set(nullptr, nullptr, "en_US.UTF-8");
  EXPECT_EQ(Load(140), "BUSY");
}

TEST(MessageTable, LoadCutsToTheCapacity) {
  SetUILanguageOverride(LANG_ENGLISH_US);
  WCHAR buffer[8];
  // Fills the buffer with '#', so any write past the terminator shows up.
  for (WCHAR& c : buffer) c = u'#';
  // Capacity 5 holds 4 units and a terminator at index 4; index 5 must keep its '#'.
  EXPECT_EQ(LoadMessage(134, buffer, 5), 4);
  EXPECT_EQ(U8(buffer), "Encr");
  EXPECT_EQ(buffer[5], u'#');
  // 166 is one of the unused ids; the buffer must still come back empty.
  EXPECT_EQ(LoadMessage(166, buffer, 8), 0);  // not in the table
  EXPECT_EQ(buffer[0], 0);
  // The override is cleared, so the following tests see the locale again.
  SetUILanguageOverride(0);
}

}  // namespace
}  // namespace vanu

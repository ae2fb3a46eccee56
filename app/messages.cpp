/*
 * Holds the program's messages as a table of id, English text and Japanese text, and registers it
 * with the platform's string lookup during static initialization. LoadMessage reads through
 * LoadStringW, which picks the text for the interface language. ShowMessage, FormatMessageText and
 * ShowMessageFormat all load into 1024-unit buffers first, so longer texts are cut. The two
 * formatting functions hand the loaded text to FormatVW as a printf-style format together with the
 * caller's arguments.
 */
#include "app/messages.h"

#include <cstdarg>

#include "platform/base/wstr.h"

namespace vanu {
namespace {

// Texts exactly as the program has always shown them, spelling included.
constexpr StringResource kMessages[] = {
    {131, u"Success!",
     u"成功!"},
    {132, u"Fail",
     u"失敗!"},
    {133, u"VanuVanu Initialize Fail!",
     u"VanuVanuの初期化に失敗!\nVanuVanuを終了します"},
    {134, u"Encryption Success!",
     u"暗号化に成功!"},
    {135, u"< Drag and Drop Here! >",
     u"ここにファイルやフォルダをドラッグ＆ドロップすることもできます"},
    {136, u"Verify Fail",
     u"ベリファイ失敗"},
    {137, u"Cancel",
     u"キャンセル"},
    {138, u"Zorbit is not installed.",
     u"Zorbitがインストールされていません"},
    {139, u"Insert IC Card",
     u"ICカードを挿入してください"},
    {140, u"BUSY",
     u"処理中"},
    {141, u"Input Filename.",
     u"入力ファイルを設定してください。"},
    {142, u"Invalid Filename.",
     u"入力ファイル名が誤りです"},
    {143, u"\nIssuer\n",
     u"\n発行元(Issuer)\n"},
    {144, u"Work Directory Invalid",
     u"ワークディレクトリが有効ではありません。"},
    {145, u"Decryption Success!",
     u"復号化成功!"},
    {146, u"Incorrect Password or File is Corrupted.",
     u"パスワードが間違っています。あるいはファイルが壊れている可能性もあります。"},
    {147, u"Verify Success!",
     u"ベリファイ成功!"},
    {148, u"If you don't make directory, you may overwrite exist file.\nAre you OK?",
     u"ディレクトリを作成しない場合、既存のファイルに追加して展開される恐れがあります。\n良いですか?"},
    {149, u"This file is not VanuVanu File.",
     u"VanuVanuで暗号化されたファイルではありません"},
    {150, u"The format is not support in this version.",
     u"このバージョンでは対応していない形式です"},
    {151, u"\nSubject\n",
     u"\n発行先(Subject)\n"},
    {152, u"Select Folder",
     u"フォルダの選択"},
    {153, u"This file is not compress format.",
     u"ファイルが暗号圧縮形式ではありません"},
    {154, u"You can't select 'Verify option' and '7z option' at same time.",
     u"ベリファイと7zオプションは同時に\nチェックすることはできません。"},
    {155, u"Input File Encrypt Password",
     u"ファイル暗号のパスワードを入力してください。"},
    {156, u"Too long password.",
     u"パスワードは32文字以内です"},
    {157, u"more two keys in smart card.",
     u"ICカードに鍵が２個以上あります"},
    {158, u"Directory Name is Lost for Root Drive. Are you OK?",
     u"ルートドライブでは、ディレクトリ名は保存できません。\nディレクトリ名を保存せずに処理を開始しますか?"},
    {159, u"The folder is already exist.",
     u"既にディレクトリが存在します"},
    {160, u"Please 'Set' button and Select Folder.",
     u"設定ボタンをクリックしてホルダを指定してください"},
    {161, u"This file was encrypted by certificate whose sha1 value is %02X %02X ... ...",
     u"ハッシュ値(SHA-1)が    %02X %02X\nで始まる証明書で暗号化されています"},
    {162, u"The file is select. Ignore Compress Option?",
     u"フォルダではないため圧縮オプションは無視されます"},
    {163, u"The file is select. Ignore No Dir Option?",
     u"フォルダではないためディレクトリ省略オプションは無視されます"},
    {164, u"Password Unmatch!",
     u"ﾊﾟｽﾜｰﾄﾞが一致していません"},
    {165, u"Read Access Permission Check FAIL",
     u"リードアクセス許可のﾁｪｯｸに失敗しました。"},
    {167, u"Not Folder.",
     u"フォルダではありません"},
    {168, u"Read Access Permission Check MAX_PATH Over",
     u"リードアクセス許可ﾁｪｯｸでMAX_PATHの制限を越えました"},
    {170, u"File not found.",
     u"ファイルがありません"},
    {171, u"Permission Deny!\n%s\n  Skip?",
     u"リードアクセス許可のないフォルダを発見しました\n%s\nスキップしますか？"},
    {172, u"Not support smartcard key size",
     u"サポートされないICカードの鍵のサイズです。"},
    {175, u"Mutithread Option is enabl, but Mutithread is invalid.",
     u"マルチスレッドオプションが有効になっていますが、マルチスレッドは無効です"},
    {176, u"Mutithread function Initialize fail. Multithread is invalid.",
     u"マルチスレッド機能の初期化に失敗しました、マルチスレッドは無効です"},
    {177, u"\nSerial Number(Hex)\n",
     u"\nシリアル番号 (16進数)\n"},
    {178, u"\nCertificate Hash(SHA1)\n",
     u"\n証明書のハッシュ値(SHA1)\n"},
    {179, u"\n\nValid From ",
     u"\n\n有効期間の開始　"},
    {180, u"\nValid To ",
     u"\n有効期間の終了　"},
    {181, u"Smart card key size error\nInsert correct smart card.",
     u"ICカードの鍵のサイズが異なります。\n正しいICカードをセットしてください。"},
    {182, u"RSA Decrypt ERROR\nWrong Smart card?\n%08X",
     u"RSA復号化エラー\n暗号化に使われたICカードではない可能性があります。\n%08X"},
};

// Registers the table before main runs, so that the platform's string
// lookup finds it wherever it is asked.
const bool kRegistered = (RegisterStringTable(kMessages), true);

}  // namespace

// The span covers the same array that is registered, in the order written: ids rise from 131 to
// 182 with gaps.
std::span<const StringResource> MessageTable() { return kMessages; }

// Goes through the platform's LoadStringW, which finds this table once kRegistered's initializer
// has registered it.
int LoadMessage(UINT id, LPWSTR buffer, int capacity) {
  (void)kRegistered;
  return LoadStringW(id, buffer, capacity);
}

// A message longer than 1023 units is cut; the button pressed comes back from AfxMessageBox
// unchanged.
int ShowMessage(UINT id, UINT type) {
  WCHAR text[1024];
  LoadMessage(id, text, 1024);
  return AfxMessageBox(text, type);
}

// The variable arguments start after id, so va_start names id; their types must match the
// conversions in the loaded format, e.g. message 182 takes one unsigned value for its %08X.
int FormatMessageText(LPWSTR buffer, size_t capacity, UINT id, ...) {
  WCHAR format[1024];
  LoadMessage(id, format, 1024);
  va_list args;
  va_start(args, id);
  const int n = FormatVW(buffer, capacity, format, args);
  va_end(args);
  return n;
}

// Formats like FormatMessageText into a local 1024-unit buffer and then shows it; the count
// FormatVW returns is not used, and the result is the button pressed.
int ShowMessageFormat(UINT id, UINT type, ...) {
  WCHAR format[1024];
  WCHAR text[1024];
  LoadMessage(id, format, 1024);
  va_list args;
  va_start(args, type);
  FormatVW(text, 1024, format, args);
  va_end(args);
  return AfxMessageBox(text, type);
}

}  // namespace vanu

// Key files named by a UTF-8 setting under a folder beyond ASCII (a profile such as
// C:\Users\Jürgen, a Chinese folder name): the login's key reader must reach exactly that file on
// Windows, where a narrow path would be read in the ANSI code page. Built for Windows only.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include "platform/files.h"
#include "ssh/server_config.h"
#include "support/scratch.h"

namespace tesk {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// A fresh private key in OpenSSH's format, locked with `passphrase` unless it is empty.
std::string newPrivateKey(const std::string& passphrase) {
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) return {};
  char* text = nullptr;
  const int rc = ssh_pki_export_privkey_base64(
      key, passphrase.empty() ? nullptr : passphrase.c_str(), nullptr, nullptr, &text);
  ssh_key_free(key);
  if (rc != SSH_OK || text == nullptr) return {};
  std::string out(text);
  ssh_string_free_char(text);
  return out;
}

TEST(Win32KeyFile, KeyUnderAFolderBeyondAsciiIsReadByItsUtf8Name) {
  ScratchDir dir("tesk-key");
  // "Jürgen Müller\配置 文件", with spaces, as the page sends it: UTF-8.
  const std::string folderUtf8 =
      "J\xc3\xbcrgen M\xc3\xbcller\\\xe9\x85\x8d\xe7\xbd\xae \xe6\x96\x87\xe4\xbb\xb6";
  const fs::path folder = dir.path() / pathFromUtf8(folderUtf8);
  ASSERT_EQ(folder.filename().native(), std::wstring(L"\u914d\u7f6e \u6587\u4ef6"));
  ASSERT_TRUE(fs::create_directories(folder));

  struct Case {
    const char* name;
    std::string text;
    bool wantLocked;
  };
  const Case cases[] = {
      {"id_ed25519", newPrivateKey(""), false},
      {"locked key", newPrivateKey("a passphrase"), true},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.text.empty()) << "libssh made no key for " << c.name;
    ASSERT_TRUE(replacePrivateFile(folder / c.name, c.text));
    const std::string setting = utf8Path(dir.path()) + "\\" + folderUtf8 + "\\" + c.name;
    auto locked = ssh::keyFileNeedsPassphrase(setting);
    ASSERT_TRUE(locked) << c.name << ": " << locked.error().text();
    EXPECT_EQ(*locked, c.wantLocked) << c.name;
  }

  // A file there that holds no key is found, and refused for what it holds.
  ASSERT_TRUE(replacePrivateFile(folder / "notes.txt", "not a key\n"));
  auto notes =
      ssh::keyFileNeedsPassphrase(utf8Path(dir.path()) + "\\" + folderUtf8 + "\\notes.txt");
  ASSERT_FALSE(notes);
  EXPECT_NE(notes.error().text().find("not a private key"), std::string::npos)
      << notes.error().text();
}

}  // namespace
}  // namespace tesk

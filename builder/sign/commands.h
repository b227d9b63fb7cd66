// The builder's signing: `parvane-build keygen`, `parvane-build verify`, and
// the signer that --sign KEY loads before a build and that writes FILE.minisig
// beside each file the build placed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "builder/sign/minisign.h"

namespace sign {

// Where a signature goes: beside the file, under its name and this suffix.
constexpr const char* SIGNATURE_SUFFIX = ".minisig";

//   keygen -p PUBLIC_KEY -s SECRET_KEY [-W] [-f]
// argv[0] is "keygen"; -h prints help. Exit status 0, 1 failed, 2 wrong
// usage.
int keygen_main(int argc, char** argv, const std::string& help);
//   verify -p PUBLIC_KEY [-x SIGNATURE] [-q] FILE
int verify_main(int argc, char** argv, const std::string& help);

// The secret key of a build, opened before the build starts so that a wrong
// password stops it before any work; wiped when the signer goes.
class BuildSigner {
 public:
  // Reads the key at keyPath; its password, if it has one, from the first
  // line of passwordFile, or, when that is empty, from the terminal without
  // echo.
  bool load(const std::string& keyPath, const std::string& passwordFile, std::string* error);
  bool loaded() const { return key != nullptr; }
  // Writes path + SIGNATURE_SUFFIX, replacing what was there (a regular file
  // or a link, never through it). The trusted comment gives timestamp
  // (seconds since 1970) and the file's last name.
  bool sign_file(const std::string& path, int64_t timestamp, std::string* error) const;

 private:
  std::unique_ptr<SecretKey> key;
};

// Writes data to a new file at path, through a part file beside it that
// takes the name when complete: with replace, over a regular file or a link
// (the link itself is replaced), else only where nothing has that name.
// The part file is made with mode (less the umask) and O_EXCL, never
// through a planted link.
bool write_file_in_place(const std::string& path, const uint8_t* data, size_t size, mode_t mode, bool replace,
                         std::string* error);

// The first line of a file, without its line end, as a secret.
bool password_from_file(const std::string& path, SecretBytes* password, std::string* error);

}  // namespace sign

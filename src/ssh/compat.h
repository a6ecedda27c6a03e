// What servers and key files of other makes and ages need from a connection: the older
// algorithms a server may be allowed to use (set on a libssh session before it connects), and
// the texts that tell the operator what to do when a server offers only those, or a key file is
// in PuTTY's own format. Constant data and plain functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <libssh/libssh.h>

#include "base/error.h"
#include "core/messages.h"

namespace tesk::ssh {

// One algorithm list of a session: libssh's own default list (0.10), which stays first so a
// server that has modern algorithms still gets them, and the older ones added after it.
struct AlgorithmList {
  ssh_options_e option;
  std::string_view name;  // as errors name the list
  std::string_view defaults;
  std::string_view older;
};

// The lists allowOlderAlgorithms extends. libssh 0.10 takes no "+" prefix: a list set is the
// whole list, so each holds the defaults in full.
inline constexpr AlgorithmList kOlderAlgorithmLists[] = {
    {SSH_OPTIONS_HOSTKEYS, "host key algorithms",
     "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
     "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256",
     "ssh-rsa"},
    {SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, "public key algorithms",
     "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
     "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256",
     "ssh-rsa"},
    {SSH_OPTIONS_KEY_EXCHANGE, "key exchange algorithms",
     "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
     "ecdh-sha2-nistp521,diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,"
     "diffie-hellman-group-exchange-sha256,diffie-hellman-group14-sha256",
     "diffie-hellman-group14-sha1,diffie-hellman-group1-sha1"},
    {SSH_OPTIONS_CIPHERS_C_S, "ciphers",
     "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,"
     "aes192-ctr,aes128-ctr",
     "aes128-cbc,aes256-cbc,3des-cbc"},
    {SSH_OPTIONS_CIPHERS_S_C, "ciphers",
     "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com,aes256-ctr,"
     "aes192-ctr,aes128-ctr",
     "aes128-cbc,aes256-cbc,3des-cbc"},
    {SSH_OPTIONS_HMAC_C_S, "MACs",
     "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512",
     "hmac-sha1"},
    {SSH_OPTIONS_HMAC_S_C, "MACs",
     "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512",
     "hmac-sha1"},
};

// Sets every list of kOlderAlgorithmLists on a session that has not connected yet. libssh
// leaves out of a list what its build cannot do (3des-cbc where its crypto library lacks it).
Status allowOlderAlgorithms(ssh_session s);

// What a failed connection's text gains when the server and the tool share no algorithm and the
// server's setting is off: libssh's text ("kex error : no match for method ...: server [...],
// client [...]") names what the server offered, this names the setting.
bool noAlgorithmInCommon(std::string_view libsshError);
inline constexpr std::string_view kOlderAlgorithmsHint =
    " (the server offers only algorithms the tool leaves out by default: tick \"Allow older "
    "algorithms\" for this server, allowOlderAlgorithms in its settings)";

// Whether a key file's text is a PuTTY key (PuTTYgen's own format, which libssh cannot read),
// and the error that says how to export it in OpenSSH's format.
bool isPuttyKey(std::string_view keyText);
Error puttyKeyError(const std::string& file);

// The message of the table that a connection's error text stands for, when it is one of the two
// above; its text is messageText of it, in the operator's language on the page.
std::optional<Message> keyedConnectionError(const std::string& errorText);

}  // namespace tesk::ssh

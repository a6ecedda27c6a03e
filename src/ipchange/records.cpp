/*
 * Converts the change's input record to and from JSON, and derives from it the copy without
 * secrets and the name of its cluster. Encoding the whole record calls the encoders of its address
 * and domain sets through the library's conversions. Each decoder clears its target, accepts null
 * as an empty value, and rejects other non-objects before it reads a field. The functions share no
 * state.
 */
#include "ipchange/records.h"

#include <fmt/format.h>

#include "core/json.h"

namespace tesk::ipchange {

namespace {

using nlohmann::ordered_json;

// Null is not an object either, so the decoders must return on null before they call this.
void requireObject(const ordered_json& j, const char* what) {
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(302, fmt::format("{} must be an object", what), &j);
  }
}

}  // namespace

void to_json(ordered_json& j, const IPSet& v) {
  j = ordered_json{{"cm", v.cm}, {"sbc", v.sbc}, {"proxy", v.proxy}};
}
void from_json(const ordered_json& j, IPSet& v) {
  // Resetting first keeps values of an earlier decode out of a reused target, also when the input
  // is null.
  v = IPSet{};
  if (j.is_null()) return;
  requireObject(j, "an address set");
  readField(j, "cm", v.cm);
  readField(j, "sbc", v.sbc);
  readField(j, "proxy", v.proxy);
}

void to_json(ordered_json& j, const DomainSet& v) {
  j = ordered_json{{"cm", v.cm}, {"sbc", v.sbc}, {"proxy", v.proxy}};
}
void from_json(const ordered_json& j, DomainSet& v) {
  v = DomainSet{};
  if (j.is_null()) return;
  requireObject(j, "a domain set");
  readField(j, "cm", v.cm);
  readField(j, "sbc", v.sbc);
  readField(j, "proxy", v.proxy);
}

void to_json(ordered_json& j, const InternalIPSet& v) {
  j = ordered_json{{"cm", v.cm}, {"sbc", v.sbc}, {"proxy", v.proxy}, {"hub", v.hub}};
}
void from_json(const ordered_json& j, InternalIPSet& v) {
  v = InternalIPSet{};
  if (j.is_null()) return;
  requireObject(j, "a private address set");
  readField(j, "cm", v.cm);
  readField(j, "sbc", v.sbc);
  readField(j, "proxy", v.proxy);
  readField(j, "hub", v.hub);
}

void to_json(ordered_json& j, const IPChangeConfig& v) {
  // An ordered object keeps insertion order, so the order of these assignments is the order of
  // keys in the output.
  j = ordered_json::object();
  j["cmServer"] = v.cmServer;
  j["sbcServer"] = v.sbcServer;
  j["proxyServer"] = v.proxyServer;
  j["hubServer"] = v.hubServer;
  j["oldIPs"] = v.oldIPs;
  j["newIPs"] = v.newIPs;
  j["domains"] = v.domains;
  j["internalIPs"] = v.internalIPs;
  j["clusterName"] = v.clusterName;
  j["mysqlPassword"] = v.mysqlPassword;
  j["cmVersion"] = v.cmVersion;
  j["clusterSBCFile"] = v.clusterSBCFile;
  j["clusterProxyFile"] = v.clusterProxyFile;
}

void from_json(const ordered_json& j, IPChangeConfig& v) {
  v = IPChangeConfig{};
  if (j.is_null()) return;
  requireObject(j, "the IP change record");
  readField(j, "cmServer", v.cmServer);
  readField(j, "sbcServer", v.sbcServer);
  readField(j, "proxyServer", v.proxyServer);
  readField(j, "hubServer", v.hubServer);
  readField(j, "oldIPs", v.oldIPs);
  readField(j, "newIPs", v.newIPs);
  readField(j, "domains", v.domains);
  readField(j, "internalIPs", v.internalIPs);
  readField(j, "clusterName", v.clusterName);
  readField(j, "mysqlPassword", v.mysqlPassword);
  readField(j, "cmVersion", v.cmVersion);
  readField(j, "clusterSBCFile", v.clusterSBCFile);
  readField(j, "clusterProxyFile", v.clusterProxyFile);
}

namespace {

// Calls itself on the jump host, so a chain of them is cleaned at every depth; a null or other
// non-object ends the descent. Erasing an absent key does nothing.
void eraseSecrets(nlohmann::ordered_json& server) {
  if (!server.is_object()) return;
  server.erase("sshPassword");
  server.erase("sshKeyPassphrase");
  if (server.contains("jumpHost")) eraseSecrets(server["jumpHost"]);
}

}  // namespace

nlohmann::ordered_json recordWithoutSecrets(const IPChangeConfig& record) {
  // The removal works on this JSON copy, so the caller's record keeps its passwords. Keys are
  // removed by name: a secret field added to the record stays in the result until it is erased
  // here too.
  nlohmann::ordered_json j = record;
  for (const char* server : {"cmServer", "sbcServer", "proxyServer", "hubServer"}) {
    if (j.contains(server)) eraseSecrets(j[server]);
  }
  j.erase("mysqlPassword");
  return j;
}

std::string clusterOf(const IPChangeConfig& r) {
  return r.oldIPs.cm.empty() ? r.cmServer.publicIP : r.oldIPs.cm;
}

}  // namespace tesk::ipchange

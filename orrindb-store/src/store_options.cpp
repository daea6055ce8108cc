/*
 * Holds the option defaults and keeps key bytes from lingering: they are overwritten before being
 * replaced, dropped or destroyed.
 */
#include "orrindb-store/src/store_options.h"

#include <openssl/crypto.h>

namespace orrindb_store {

const std::set<std::string>& default_entity_relations() {
  static const std::set<std::string> kRelations = {
      "mg:delegates_to", "mg:owned_by", "mg:assigned_to", "mg:depends_on", "mg:handed_off_to",
      "mg:capable_of",   "delegates_to", "reports_to",    "part_of",       "knows",
  };
  return kRelations;
}

OrrinDbOptions OrrinDbOptions::defaults() {
  OrrinDbOptions o;
  o.entity_relations = default_entity_relations();
  return o;
}

void OrrinDbOptions::wipe_key() {
  if (!encryption_key) return;
  // Must precede reset(), which would disengage the optional without clearing its bytes.
  OPENSSL_cleanse(encryption_key->data(), encryption_key->size());
  encryption_key.reset();
}

OrrinDbOptions& OrrinDbOptions::operator=(const OrrinDbOptions& o) {
  // Without this, self-assignment would wipe the key before copying it.
  if (this == &o) return *this;
  wipe_key();
  entity_relations = o.entity_relations;
  telemetry = o.telemetry;
  encryption_key = o.encryption_key;
  text_index = o.text_index;
  return *this;
}

void KeyCopy::take_from(OrrinDbOptions& options) {
  if (key_) OPENSSL_cleanse(key_->data(), key_->size());
  key_ = options.encryption_key;
  // The key moves by copy then wipe, so afterwards options reads as having no key and only key_
  // can supply it.
  options.wipe_key();
}

KeyCopy::~KeyCopy() {
  if (key_) OPENSSL_cleanse(key_->data(), key_->size());
}

}  // namespace orrindb_store

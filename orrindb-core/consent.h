/*
 * Describes one consent decision about a subject, with the details optional and write_fields
 * turning them into map entries.
 */
#pragma once
// A grant or withdrawal of consent by a subject.
#include <optional>
#include <string>
#include <vector>

#include "orrindb-core/grain.h"

namespace orrindb_core {

class Consent final : public Grain<Consent> {
 public:
  static constexpr GrainType kType = GrainType::Consent;

  std::string subject_did;
  std::optional<std::string> grantee_did;
  std::optional<std::string> scope;
  // Has three states; test the value, since an optional holding false still converts to true.
  std::optional<bool> is_withdrawal;
  std::optional<std::string> basis;
  std::optional<std::string> jurisdiction;
  std::optional<std::string> prior_consent;
  std::vector<std::string> witness_dids;

  // Suppresses the default constructor, so a subject must be passed, though an empty string is
  // accepted.
  explicit Consent(std::string subject_did);

  void write_fields(GrainMap& m) const override;
};

}  // namespace orrindb_core

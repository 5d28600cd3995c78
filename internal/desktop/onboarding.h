// The records of the onboarding, health, policy-review and transfer-policy bindings
// (onboarding.cpp), and how the backend's records of these areas and of the exports reach the
// page: as the backend writes them, never read back from the page.
#pragma once

#include <cstdint>
#include <string>

#include "internal/app/audit_log.h"
#include "internal/app/onboarding.h"
#include "internal/app/policy_review.h"
#include "internal/app/run_history.h"
#include "internal/onboarding/onboarding.h"
#include "internal/shell/json_codec.h"

namespace brennix::shell {

// The backend's own JSON form of a record (its ToJSON, or its to_json); the page never sends one.
template <typename T>
struct WrittenAsBackendJSON {
  static Json Encode(const T& v) {
    if constexpr (requires { app::ToJSON(v); }) {
      return Json(app::ToJSON(v));
    } else {
      Json j = v;
      return j;
    }
  }
  static base::Error Decode(const Json& j, T&) { return DecodeMismatch("no value", j); }
};

template <>
struct Codec<app::AuditExportResult> : WrittenAsBackendJSON<app::AuditExportResult> {};
template <>
struct Codec<app::OnboardingState> : WrittenAsBackendJSON<app::OnboardingState> {};
template <>
struct Codec<app::PolicyReviewView> : WrittenAsBackendJSON<app::PolicyReviewView> {};
template <>
struct Codec<app::HealthOverview> : WrittenAsBackendJSON<app::HealthOverview> {};
template <>
struct Codec<app::HealthReport> : WrittenAsBackendJSON<app::HealthReport> {};
template <>
struct Codec<onboarding::SQLInstanceCandidate>
    : WrittenAsBackendJSON<onboarding::SQLInstanceCandidate> {};
template <>
struct Codec<onboarding::BackupPolicyRecommendation>
    : WrittenAsBackendJSON<onboarding::BackupPolicyRecommendation> {};
template <>
struct Codec<onboarding::PreflightSummary> : WrittenAsBackendJSON<onboarding::PreflightSummary> {};
template <>
struct Codec<onboarding::VerificationResult>
    : WrittenAsBackendJSON<onboarding::VerificationResult> {};
template <>
struct Codec<onboarding::EditableSchedule> : WrittenAsBackendJSON<onboarding::EditableSchedule> {};

}  // namespace brennix::shell

namespace brennix::desktop {

// The backend's transfer policy, field by field, with its keys in its order.
struct TransferPolicyView {
  int64_t BandwidthLimitMbps = 0;
  std::string WindowStart;
  std::string WindowEnd;
  bool WindowEnforced = false;
  bool InWindow = true;
  std::string NextWindowAt;
  std::string Summary;

  static auto JSONFields() {
    using V = TransferPolicyView;
    return std::tuple{shell::Field("bandwidthLimitMbps", &V::BandwidthLimitMbps),
                      shell::Field("windowStart", &V::WindowStart),
                      shell::Field("windowEnd", &V::WindowEnd),
                      shell::Field("windowEnforced", &V::WindowEnforced),
                      shell::Field("inWindow", &V::InWindow),
                      shell::Field("nextWindowAt", &V::NextWindowAt),
                      shell::Field("summary", &V::Summary)};
  }
};

}  // namespace brennix::desktop

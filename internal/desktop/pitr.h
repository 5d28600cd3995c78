// The point-in-time, diagnosis and integrity records as the page reads and writes them.
#pragma once

#include "internal/app/pitr.h"
#include "internal/datasource/sqlserver/diagnose.h"
#include "internal/shell/json_codec.h"

namespace brennix::shell {

// Turns the point-in-time records into JSON and back by pairing each key with a member, so the
// generic codec needs no code per record. The request travels from the page to the backend;
// candidates, previews and results travel the other way. The order within a tuple is the order of
// the keys in the output. The two diagnostic records at the end skip the tuples and use their own
// to_json, in one direction only.
template <>
struct JSONRecord<app::RelocationTarget> {
  static auto Fields() {
    using V = app::RelocationTarget;
    return std::tuple{Field("logicalName", &V::LogicalName),
                      Field("physicalPath", &V::PhysicalPath)};
  }
};

// Preview, execution and diagnosis all take this record. An empty restoreTargetId leaves the
// instance open, which works only when one SQL Server source is configured, and an execution is
// refused unless confirm is true.
template <>
struct JSONRecord<app::PointInTimeRequest> {
  static auto Fields() {
    using V = app::PointInTimeRequest;
    return std::tuple{Field("database", &V::Database),
                      Field("stopAt", &V::StopAt),
                      Field("restoreTargetId", &V::RestoreTargetID),
                      Field("replace", &V::Replace),
                      Field("confirm", &V::Confirm),
                      Field("stagingDir", &V::StagingDir),
                      Field("dataDir", &V::DataDir),
                      Field("logDir", &V::LogDir),
                      Field("relocations", &V::Relocations),
                      Field("keepStaging", &V::KeepStaging)};
  }
};

// With a full backup at 01:00 and logs at 01:30 and 02:30, logCount is 2, the stop range runs from
// 01:30 to 02:30, and diffKey is empty because no differential exists.
template <>
struct JSONRecord<app::PointInTimeCandidate> {
  static auto Fields() {
    using V = app::PointInTimeCandidate;
    return std::tuple{Field("database", &V::Database),
                      Field("fullKey", &V::FullKey),
                      Field("diffKey", &V::DiffKey),
                      Field("logCount", &V::LogCount),
                      Field("earliestStopAt", &V::EarliestStopAt),
                      Field("latestStopAt", &V::LatestStopAt)};
  }
};

// A plan that can't run is still a successful reply: blocking is then the flag to look at and
// blockingReason its text.
template <>
struct JSONRecord<app::PointInTimePreview> {
  static auto Fields() {
    using V = app::PointInTimePreview;
    return std::tuple{Field("database", &V::Database),
                      Field("stopAt", &V::StopAt),
                      Field("fullBackup", &V::FullBackup),
                      Field("diffBackup", &V::DiffBackup),
                      Field("logBackups", &V::LogBackups),
                      Field("steps", &V::Steps),
                      Field("warnings", &V::Warnings),
                      Field("blocking", &V::Blocking),
                      Field("blockingReason", &V::BlockingReason),
                      Field("targetDisplay", &V::TargetDisplay),
                      Field("remote", &V::Remote),
                      Field("stagingDir", &V::StagingDir),
                      Field("relocations", &V::Relocations),
                      Field("dataDir", &V::DataDir),
                      Field("logDir", &V::LogDir)};
  }
};

// Encoded for a completed execution only, since a failed one returns just its error. The elapsed
// time is text such as "3s", not a number.
template <>
struct JSONRecord<app::PointInTimeResult> {
  static auto Fields() {
    using V = app::PointInTimeResult;
    return std::tuple{Field("database", &V::Database),
                      Field("stopAt", &V::StopAt),
                      Field("executedSteps", &V::ExecutedSteps),
                      Field("totalSteps", &V::TotalSteps),
                      Field("steps", &V::Steps),
                      Field("output", &V::Output),
                      Field("elapsed", &V::Elapsed),
                      Field("remote", &V::Remote),
                      Field("stagingDir", &V::StagingDir)};
  }
};

// Written in the checks' own JSON form; never read from the page.
template <>
struct Codec<datasource::sqlserver::RestoreDiagnosis> {
  static Json Encode(const datasource::sqlserver::RestoreDiagnosis& d) {
    Json j;
    // The unqualified call finds to_json through the namespace of its argument, so a changed field
    // is handled there and not here.
    to_json(j, d);
    return j;
  }
  // The target parameter has no name because nothing is ever stored in it: whatever the input, the
  // answer is a mismatch error.
  static base::Error Decode(const Json& j, datasource::sqlserver::RestoreDiagnosis&) {
    return DecodeMismatch("no value", j);
  }
};
template <>
struct Codec<datasource::sqlserver::IntegrityCheckSummary> {
  static Json Encode(const datasource::sqlserver::IntegrityCheckSummary& s) {
    Json j;
    to_json(j, s);
    return j;
  }
  static base::Error Decode(const Json& j, datasource::sqlserver::IntegrityCheckSummary&) {
    return DecodeMismatch("no value", j);
  }
};

}  // namespace brennix::shell

#include "formats/feature_text.h"

namespace {
constexpr std::int64_t kDay = 86400;
}

std::int64_t days_left(std::int64_t expires, std::time_t now) {
  const std::int64_t left = expires - static_cast<std::int64_t>(now);
  return left >= 0 ? left / kDay : -((-left + kDay - 1) / kDay);
}

bool expired(const FeatureSeats& feature, std::time_t now) {
  return feature.expires && *feature.expires <= now;
}

ExpiryLevel expiry_level(const FeatureSeats& feature, std::time_t now, const ExpiryDays& days) {
  if (!feature.expires) return ExpiryLevel::kFar;
  if (expired(feature, now)) return ExpiryLevel::kExpired;
  const std::int64_t left = days_left(*feature.expires, now);
  if (left < days.critical) return ExpiryLevel::kCritical;
  return left < days.warning ? ExpiryLevel::kWarning : ExpiryLevel::kFar;
}

std::string last_day(std::int64_t expires) {
  const auto day = static_cast<std::time_t>(expires - 1);
  std::tm tm{};
  char text[32];
  if (localtime_r(&day, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d", &tm) == 0)
    return "?";
  return text;
}

std::string expiry_words(const FeatureSeats& feature, std::time_t now) {
  if (!feature.expires) return feature.permanent ? "permanent" : "";
  const std::string day = " (" + last_day(*feature.expires) + ")";
  if (expired(feature, now)) return "expired" + day;
  const std::int64_t days = days_left(*feature.expires, now);
  if (days == 0) return "expires today" + day;
  return "expires in " + std::to_string(days) + (days == 1 ? " day" : " days") + day;
}

std::string seats_in_use_words(const FeatureSeats& feature) {
  const auto& used = feature.count(Field::kUsed);
  const auto& issued = feature.count(Field::kIssued);
  std::string text;
  if (used)
    text = std::to_string(*used) + (issued ? " of " + std::to_string(*issued) : "") + " seats in use";
  else if (issued)
    text = std::to_string(*issued) + " seats";
  return text;
}

std::string seats_words(const FeatureSeats& feature) {
  std::string text = seats_in_use_words(feature);
  if (const auto& queued = feature.count(Field::kQueued))
    text += (text.empty() ? "" : ", ") + std::to_string(*queued) + " queued";
  return text;
}

bool seats_exhausted(const FeatureSeats& feature) {
  const auto& used = feature.count(Field::kUsed);
  const auto& issued = feature.count(Field::kIssued);
  const auto& queued = feature.count(Field::kQueued);
  return (used && issued && *used >= *issued) || (queued && *queued > 0);
}

// Pure text of the person-data commands: the fixed command formats, the template
// placeholder the poll view fills, field values cleaned of record breaks, and the period
// texts of the log and photo deletions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orderloom::core {

// ------------------------------------------------------------------------ record formats
// "%s" takes a value as text, "%d" an integer; the Python layer fills them with `%`.

inline constexpr const char* kClassicUser = "DATA USER PIN=%s\t%s\t%s\t%s\t%s\t%s\tGrp=%s%s";
inline constexpr const char* kTableUserNamed =
    "DATA UPDATE user CardNo=%s\tPin=%s\tPassword=%s\tGroup=%s\tStartTime=%s\tEndTime=%s\tName=%s\tPrivilege=%s";
inline constexpr const char* kTableUserPlain =
    "DATA UPDATE user CardNo=%s\tPin=%s\tPassword=%s\tGroup=%s\tStartTime=%s\tEndTime=%s\tSuperAuthorize=%s\tDisable=%s";
inline constexpr const char* kMulCardUser = "DATA UPDATE mulcarduser CardNo=%s\tPin=%s";
inline constexpr const char* kExtUser = "DATA UPDATE extuser FunSwitch=%s\tPin=%s";

inline constexpr const char* kBioData =
    "DATA UPDATE BIODATA Pin=%s\tNo=%s\tIndex=%s\tValid=%d\tDuress=%d\tType=%d\tMajorVer=%s\tMinorVer=%s\tTmp=%s";
inline constexpr const char* kTemplateV10 = "DATA UPDATE templatev10 Pin=%s\tFingerID=%d\tValid=%d\tTemplate=%s";
inline constexpr const char* kFingerTmp =
    "DATA UPDATE FINGERTMP PIN=%s\tFID=%d\tSize=nq_bio_size\tValid=1\tTMP=%s";
inline constexpr const char* kFingerFp = "DATA FP PIN=%s\tFID=%d\tValid=1\tTMP=%s";
inline constexpr const char* kFaceV7 = "DATA UPDATE facev7 Pin=%s\tFaceID=%s\tSize=nq_bio_size\tValid=%d\tFace=%s";
inline constexpr const char* kFace = "DATA UPDATE FACE PIN=%s\tFID=%s\tSIZE=nq_bio_size\tValid=%d\tTMP=%s";
inline constexpr const char* kFvTemplate =
    "DATA UPDATE fvtemplate Pin=%s\tFingerid=%s\tIndex=%s\tSize=%d\tDuress=%d\tTemplate=%s";
inline constexpr const char* kFvTemplatePin2 =
    "DATA UPDATE fvtemplate PIN2=%s\tFingerID=%s\tFv_ID_Index=%s\tSize=%d\tDuress=%d\tFv=%s";
inline constexpr const char* kFvein = "DATA UPDATE FVEIN Pin=%s\tFID=%s\tIndex=%s\tSize=%d\tValid=%d\tTmp=%s";

inline constexpr const char* kBioPhotoUrl = "DATA UPDATE BIOPHOTO PIN=%s\tType=9\tFormat=1\tUrl=%s";
inline constexpr const char* kBioPhotoHandOut = "DATA UPDATE BIOPHOTO NQ_BIO_PHOTO_PIN=%s";
inline constexpr const char* kUserPicHandOut = "DATA UPDATE USERPIC NQ_PERSONNEL_PHOTO_PIN=%s";
inline constexpr const char* kUserPicUrl = "DATA UPDATE USERPIC PIN=%s\tFormat=1\tUrl=%s\t";

// ------------------------------------------------------------------------ values

// The text with every TAB, CR and LF removed: placed in a record it stays one field of
// one command line.
std::string strip_record_breaks(std::string_view text);

// "nq_bio_data_%010d_%02d" for a template row id and a finger number or map index: the
// 25-character key the poll view reads back. Nothing when the id needs more than ten
// digits, the number more than two, or either is negative.
std::optional<std::string> bio_placeholder(std::int64_t id, std::int64_t number);

// The period text of a deletion bound: a text that begins "YYYY-MM-DD", one separator
// character and "HH:MM" gives "YYYY-MM-DD HH:MM:00" (or ":59" for the end of a period);
// anything after the minutes is ignored. The separator is any one character but TAB, CR
// and LF; a non-ASCII one is its whole UTF-8 sequence, so the time starts after it.
// Nothing when the date is not a real calendar day or the time is not a time of day.
std::optional<std::string> period_bound(std::string_view stamp, bool end_of_minute);

}  // namespace orderloom::core

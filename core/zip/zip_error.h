#pragma once
// The ZIP reader's failures. what() is written for the user, e.g.
// "压缩包中的文件已损坏 (a.txt)"; the detail (zlib's or the system's words)
// is for the log.

#include <string>
#include <string_view>
#include <utility>

#include "core/text/error_text.h"

namespace velmora::zip {

class ZipError : public DetailedError {
public:
    enum class Kind {
        Unreadable,   // the archive file cannot be opened or read
        Damaged,      // the archive or a member is not what ZIP and its own directory say
        Unsupported,  // what the reader refuses: several disks, encryption, a compression method
        Unwritable,   // a member's file or folder cannot be written
        NoSpace,      // the members do not fit the free space
    };

    // `member` is the member's stored name, empty when the failure is the whole archive's.
    ZipError(Kind kind, const std::string& user_text, std::string member, std::string detail)
        : DetailedError(user_text, std::move(detail)), kind_(kind), member_(std::move(member)) {}

    // A member's failure: `lead` followed by the member's name in brackets.
    static ZipError of_member(Kind kind, const std::string& lead, std::string_view member, std::string detail) {
        std::string name(member);
        return ZipError(kind, lead + " (" + name + ")", name, std::move(detail));
    }

    Kind kind() const { return kind_; }
    const std::string& member() const { return member_; }

private:
    Kind kind_;
    std::string member_;
};

}  // namespace velmora::zip

#pragma once

#include <exception>
#include <utility>

#include <QByteArray>
#include <QString>

namespace Vantrel {

// Carries a family error value across component borders; what() is the text
// `Text` gives for it, in UTF-8.
template <typename E, QString (E::*Text)() const>
class FamilyException : public std::exception {
public:
    explicit FamilyException(E error) : error_(std::move(error)), what_((error_.*Text)().toUtf8()) {}

    const E& Error() const { return error_; }
    const char* what() const noexcept override { return what_.constData(); }

private:
    E error_;
    QByteArray what_;
};

}  // namespace Vantrel

#pragma once

#include <QByteArray>

namespace Vantrel::Testing {

// A shell script that runs body.
QByteArray Script(const QByteArray& body);

// A deno that answers its trial run and plays the token provider's install and self-test.
const QByteArray& FakeDeno();

}  // namespace Vantrel::Testing

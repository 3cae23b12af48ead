#include <gtest/gtest.h>

#include "desktop/support/qml_warnings.h"

namespace Vantrel::Testing {
namespace {

TEST(QmlWarnings, TellsQmlWarningsFromOtherMessages) {
    struct Case {
        QtMsgType type;
        const char* category;
        const char* message;
        bool counts;
    };
    const Case cases[] = {
        {QtWarningMsg, "qml", "anything", true},
        {QtWarningMsg, "js", "TypeError", true},
        {QtWarningMsg, "default", "qrc:/qt/qml/Tarvio/qml/Main.qml:12:5: Unable to assign [undefined]", true},
        {QtWarningMsg, "default", "QML Item: Binding loop detected for property \"width\"", true},
        {QtWarningMsg, "qt.qpa.fonts", "Populating font family aliases", false},
        {QtDebugMsg, "qml", "console.log output", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsQmlWarning(c.type, c.category, QString::fromUtf8(c.message)), c.counts) << c.message;
}

}  // namespace
}  // namespace Vantrel::Testing

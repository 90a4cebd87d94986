// The application object: exceptions from handlers and from the socket layer are shown.
#include "Dialogs.h"
#include "Forms.h"
#include "Settle.h"
#include "WkSock.h"

#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

TEST(ApplicationObject, ShowsExceptionsFromHandlersAndGoesOn) {
    TScopedResponder r;
    QTimer::singleShot(0, [] { throw Exception("from a timer"); });
    QTimer::singleShot(0, [] { throw 42; });
    Settle(20);
    std::vector<AnsiString> texts = r.Texts(TDialogRequest::MessageBox);
    ASSERT_GE(texts.size(), 2u);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "from a timer"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), ""), texts.end());
    EXPECT_EQ(r.Calls.back().caption, "Vellumo");
}

TEST(ApplicationObject, SocketLayerExceptionsAreShown) {
    TScopedResponder r;
    WkHandleApplicationException(std::make_exception_ptr(EConvertError("'x' is not a valid integer value")));
    EXPECT_EQ(r.Texts(TDialogRequest::MessageBox), std::vector<AnsiString>{"'x' is not a valid integer value"});
}

// A window's handler that raises: the box shows its text and the caller goes on; without an
// application object the exception goes on to the caller.
TEST(ApplicationObject, RunHandlerShowsWhatAHandlerRaises) {
    TScopedResponder r;
    bool ran = false;
    EXPECT_TRUE(RunHandler([&] { ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(RunHandler([] { throw Exception("from a handler"); }));
    EXPECT_EQ(r.Texts(TDialogRequest::MessageBox), std::vector<AnsiString>{"from a handler"});

    TApplication* app = Application;
    Application = nullptr;
    EXPECT_THROW(RunHandler([] { throw Exception("bare"); }), Exception);
    Application = app;
    EXPECT_EQ(r.Texts(TDialogRequest::MessageBox).size(), 1u);
}

}  // namespace

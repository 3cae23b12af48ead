#pragma once

#include <functional>
#include <optional>

#include <QString>

#include "sign_in_rules.h"

class QQuickWindow;

namespace Tarvio {

// The part of the sign-in window that runs Qt WebEngine. It lives in a library of its own,
// loaded on the first sign-in, so that the program starts without the browser engine.
class SignInBrowser {
public:
    virtual ~SignInBrowser() = default;
    // The window while it is open; null once it has closed, and from the start when it
    // could not be made.
    virtual QQuickWindow* Window() const = 0;
    // Why the browser could not be prepared, or the window made; empty when they could.
    virtual QString Failure() const = 0;
};

// The library's one entry: builds the window and starts preparing the browser. `finished` is
// called once, when the window has closed, with whether the cookies were saved.
using MakeSignInBrowser = SignInBrowser* (*)(const std::optional<QString>& root, const SignInRules::Site& site,
                                             std::function<void(bool signedIn)> finished);

// The library's file name beside the executable, and its entry's name: the number goes up
// whenever this interface changes, so that a library of another build is refused.
inline constexpr char kSignInLibraryFile[] = "libtarvio_signin.so";
inline constexpr char kMakeSignInBrowser[] = "TarvioMakeSignInBrowser1";

}  // namespace Tarvio

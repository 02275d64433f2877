#pragma once
// What the setup procedures need of their dialog. The Qt dialog implements it, and so do
// the tests' doubles, so the procedures run unchanged under both.

#include <string>
#include <string_view>
#include <vector>

#include "setup/ShellExecute.h"

namespace setup {

class SetupDialog {
public:
    virtual ~SetupDialog() = default;

    // Text of an edit box, by its name ("edtMatriz", "edtFilial2" .. "edtFilial10",
    // "edtIPServidor").
    virtual std::string Text(std::string_view control) const = 0;
    // Names of every edit box of the dialog.
    virtual std::vector<std::string> EditBoxes() const = 0;
    // Caption of a label ("lbTitulo", "lbCNPJLocal", "lbIPLocal").
    virtual void SetCaption(std::string_view control, const std::string& caption) = 0;

    // The plain message box (text, OK), centred on the screen; returns when closed.
    // A line break in text is one carriage return.
    virtual void ShowMessage(const std::string& text) = 0;
    // The error box shown for an error that ends a handler.
    virtual void ShowError(const std::string& text) = 0;

    virtual void ProcessMessages() = 0;
    virtual void Sleep(int milliseconds) = 0;
    virtual void Launch(const ShellCommand& command) = 0;
    // Buttons off while a procedure runs, on again at its end.
    virtual void SetBusy(bool busy) = 0;
    // Closes the dialog, which ends the program.
    virtual void Close() = 0;
};

}  // namespace setup

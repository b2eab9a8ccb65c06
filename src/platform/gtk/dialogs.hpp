#pragma once
// Native pickers on GTK. A command asks from an async worker; the dialog is shown
// on the main thread (the only one that may touch GTK) and the worker blocks on a
// future until the user closes it. Asked from the main thread itself, the dialog
// runs in a nested main loop instead, so nothing deadlocks.

#include "base/ports.hpp"

#include <gtk/gtk.h>

namespace cadenza {

class GtkDialogs final : public Dialogs {
  public:
    // The window the dialogs are modal for; set on the main thread once it exists.
    void set_parent(GtkWindow* parent) { parent_ = parent; }

    std::optional<std::filesystem::path> pick_folder() override;
    std::optional<std::filesystem::path> pick_file(const std::vector<FileFilter>& filters) override;
    std::vector<std::filesystem::path> pick_files(const std::vector<FileFilter>& filters) override;

  private:
    std::vector<std::filesystem::path> run(GtkFileChooserAction action, bool multiple,
                                           const std::vector<FileFilter>& filters);
    GtkWindow* parent_ = nullptr;
};

} // namespace cadenza

// The entry of brennix-desktop.so: the GTK window and tray backend behind the table the desktop
// mode loads (gtk_parts.h).
#include "internal/base/version.h"
#include "internal/desktop/gtk_parts.h"
#include "internal/shell/bridge.h"
#include "internal/shell/gtk/window.h"
#include "internal/ui/tray/gtk/desktop_backend.h"

namespace {

using brennix::desktop::GtkParts;

// The lambdas capture nothing, which is what lets them convert to the table's plain function
// pointers. Designated initialisers must keep the order in which GtkParts declares its fields.
const GtkParts kParts{
    .Version = brennix::desktop::kGtkPartsVersion,
    .ProgramVersion = brennix::base::kProgramVersion.data(),
    .InitDisplay = [] { return brennix::shell::gtk::InitDisplay(); },
    .ShowErrorBox =
        [](const std::string& caption, const std::string& text) {
          brennix::shell::gtk::ShowErrorBox(caption, text);
        },
    .NewWindow =
        [](std::function<void(const std::string&, const brennix::shell::Json&)> emit) {
          return std::unique_ptr<brennix::shell::WindowLoop>(
              new brennix::shell::gtk::Window(std::move(emit)));
        },
    // The icon lives on the window's own main loop.
    .NewTrayBackend =
        [] {
          return brennix::ui::tray::gtk::NewDesktopBackend(
              brennix::ui::tray::gtk::LoopOwner::kHost);
        },
    .ServePage = [](const brennix::shell::Registry& registry)
        -> brennix::base::Result<brennix::desktop::ServedPage> {
      auto bridge = std::make_shared<brennix::shell::Bridge>(registry);
      // On failure the only shared_ptr goes out of scope here, so the bridge is destroyed and the
      // caller gets just the error.
      if (auto err = bridge->Start(); err) return brennix::base::Fail(err);
      brennix::shell::Bridge* b = bridge.get();
      // Emit and Stop hold a plain pointer and do not keep the bridge alive; only Owner does.
      // RunDesktop moves Owner into a local that lasts until runApp has returned. As a
      // shared_ptr<void> it still destroys the object as a Bridge.
      return brennix::desktop::ServedPage{
          .Owner = bridge,
          .Origin = b->Origin(),
          .Token = b->Token(),
          .Emit = [b](const std::string& name,
                      const brennix::shell::Json& payload) { b->Emit(name, payload); },
          .Stop = [b] { b->Stop(); }};
    },
};

}  // namespace

// C linkage keeps the name unmangled and default visibility exports it, so dlsym can find it. The
// name must stay equal to kGtkModuleEntry.
extern "C" __attribute__((visibility("default"))) const GtkParts* brennix_desktop_gtk_parts() {
  // The table has static storage: callers must not free it, and it stays valid while the module is
  // loaded.
  return &kParts;
}

/*
 * Builds the controller from the model and the window-state callback alone; the quiet check and
 * the check, restart and about commands return without doing anything.
 */
#include "update_controller.h"

#include <utility>

namespace Tarvio {

UpdateController::UpdateController(AppModel* model, std::function<void()> saveWindowState, QObject* parent)
    : QObject(parent), model_(model), saveWindowState_(std::move(saveWindowState)) {}

UpdateController::~UpdateController() = default;

void UpdateController::StartQuietCheck() {}
void UpdateController::OnCheckForUpdates() {}
void UpdateController::OnRestartToUpdate() {}
void UpdateController::OnAbout() {}

}  // namespace Tarvio

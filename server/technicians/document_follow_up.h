#pragma once
// The technician work of a whole-document save, handed to the store's save: preventive plans of done
// orders move on, technicians who left the document lose their accounts and sessions, and the
// technicians whose orders changed are alerted.
#include "server/store/document_save.h"

namespace tavek::technicians {

store::DocumentSaveFollowUp document_save_follow_up();

}  // namespace tavek::technicians

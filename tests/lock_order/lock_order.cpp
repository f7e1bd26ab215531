// The lock order, checked by the compiler: built only with clang's lock
// analysis (ZR_THREAD_SAFETY). The right order compiles; the target
// lock_order_wrong (ZR_WRONG_ORDER) takes the core's open_file_lock before
// the lock table lock, the alias lock before open_file_lock and the
// identity lock before the security gate, and CI expects that build to
// fail on it.
#include "export_lock/lock_sync.h"
#include "identity/identity_maps.h"

namespace lock_order {

void table_then_files(export_lock::LockSync& sync) {
  platform::CriticalSectionLock table(sync.lock_table_lock);
  platform::CriticalSectionLock files(sync.files.open_file_lock);
}

void queue_then_callbacks_then_table(export_lock::LockSync& sync) {
  platform::CriticalSectionLock queue(sync.blocked_lock_queue_lock);
  platform::CriticalSectionLock callbacks(sync.callback_lock);
  platform::CriticalSectionLock table(sync.lock_table_lock);
}

void files_then_aliases(fs::OpenFileCache& files) {
  platform::CriticalSectionLock a(files.open_file_lock);
  platform::CriticalSectionLock b(files.alias_lock);
}

void security_gate_then_identity(identity::IdentityLocks& locks, identity::IdentityMaps& maps) {
  platform::SharedGate gate(locks.security_gate);
  platform::CriticalSectionLock ids(maps.lock());
}

#ifdef ZR_WRONG_ORDER
void identity_then_security_gate(identity::IdentityLocks& locks, identity::IdentityMaps& maps) {
  platform::CriticalSectionLock ids(maps.lock());
  platform::SharedGate gate(locks.security_gate);
}

void aliases_then_files(fs::OpenFileCache& files) {
  platform::CriticalSectionLock b(files.alias_lock);
  platform::CriticalSectionLock a(files.open_file_lock);
}

void files_then_table(export_lock::LockSync& sync) {
  platform::CriticalSectionLock files(sync.files.open_file_lock);
  platform::CriticalSectionLock table(sync.lock_table_lock);
}
#endif

}  // namespace lock_order

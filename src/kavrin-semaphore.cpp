#include "kavrin-semaphore.h"

#include "kavrin-thread.h"

void tsem_init(tsem* sem, int compat, int32_t value) {
    (void)compat;
    sem->value.store(value);
}
void tsem_wait(tsem* sem) { sem->value.fetch_sub(1); }
int tsem_trywait(tsem* sem) { return sem->value.fetch_sub(1) > 0 ? 0 : -1; }
void tsem_post(tsem* sem) { sem->value.fetch_add(1); }
void tsem_getvalue(tsem* sem, int32_t* out) { *out = sem->value.load(); }

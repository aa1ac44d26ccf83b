/* A small 32-bit DLL that exports nothing when linked: Kolvant gives it an
 * export directory afterwards from demo.map.  Every function has the same
 * shape, int __cdecl f(int, int), so one loader can call any of them.
 *
 * demo_counter_ptr and demo_table are reached through absolute addresses,
 * both from code and from initialised data, so the image carries HIGHLOW
 * base relocations and a copy loaded at another base only works when its
 * .reloc is right. */

int demo_counter = 40;
int demo_table[4] = {10, 20, 30, 40};
int *demo_counter_ptr = &demo_counter;

int add(int a, int b) { return a + b; }

int mul(int a, int b) { return a * b; }

int sub(int a, int b) { return a - b; }

/* Reads the counter through a pointer stored in .data. */
int counter_plus(int a, int b) { return *demo_counter_ptr + a + b; }

/* Changes the counter, so two loaded copies show whether each one works on
 * its own data or, with missing fixups, on the other's. */
int bump(int a, int b) {
  *demo_counter_ptr += a + b;
  return *demo_counter_ptr;
}

int table_at(int index, int unused) {
  (void)unused;
  return demo_table[index & 3];
}

/*
 * The boundary between the traffic core and the platform layer.
 *
 * Conventions:
 *  1. Units. Byte counts are unsigned 64-bit (`unsigned long long`), cumulative unless said
 *     otherwise; speeds are `double` bytes per second; widths are `double` points.
 *  2. Texts are NUL-terminated UTF-8. A text passed into a call is valid only during that call:
 *     the receiver copies what it keeps. `melvar_status_title` returns a text owned by the platform
 *     layer, valid until control returns to the event loop; a null pointer reads as "".
 *  3. Records. The caller owns every array and output it passes. `melvar_counters` writes records
 *     0..n-1 only and never more than `capacity`; `melvar_socket_counters` writes its outputs only
 *     when it returns 0.
 *  4. Errors travel as integer results only: `melvar_counters` returns a negative code,
 *     `melvar_default_index` returns 0, `melvar_socket_counters` returns non-zero. Nothing else
 *     reports failure, and nothing is thrown or longjmp'd across this line.
 *  5. Threads. Every call in both directions is made on the main thread, one at a time, except
 *     `melvar_request_quit`, which any thread may call; it only posts to the main queue.
 *  6. Blocking. `melvar_socket_counters` and `melvar_socket_stop` wait for the statistics queue;
 *     `melvar_default_index` waits at most about 1.6 s for the routing reply.
 *  7. Nothing else crosses: no callbacks are registered and no object of one side is kept by the
 *     other after a call returns.
 */
#ifndef MELVAR_CORE_BOUNDARY_H
#define MELVAR_CORE_BOUNDARY_H

#ifdef __cplusplus
extern "C" {
#endif

/* One interface's counters, as the platform layer hands them to the core. */
typedef struct melvar_counter {
  char name[16];               /* NUL-terminated, at most 15 bytes of name */
  unsigned int index;          /* the kernel's interface index */
  unsigned long long received; /* bytes received, as the kernel counts them */
  unsigned long long sent;     /* bytes sent, as the kernel counts them */
} melvar_counter;

/* Implemented by the platform layer, called by the core. */

/* Fills records from the kernel's interface list; the number written, or a negative code. */
int melvar_counters(melvar_counter* records, int capacity);
/* Interface index of the default route of family 2 (IPv4) or 30 (IPv6); 0 if none or on failure. */
int melvar_default_index(int family);
/* Cumulative TCP/UDP bytes since collection started; 0 on success, non-zero if unavailable.
 * The totals stand for an earlier moment (the last answer of the statistics service): `age` is
 * the nanoseconds from that moment to this call, so that a speed divides by the right time. */
int melvar_socket_counters(unsigned long long* received, unsigned long long* sent,
                           unsigned long long* age);
/* Ends socket-statistics collection; the next melvar_socket_counters starts from zero. */
void melvar_socket_stop(void);
/* Shows the status title, the details text (also the tooltip) and the problem line. */
void melvar_display(const char* title, const char* details, const char* problem);
/* Appends one sample to the traffic graph; valid is 1 or 0. */
void melvar_graph(double down, double up, int valid);
/* What the status bar shows now. */
const char* melvar_status_title(void);
/* The status item's width in points. */
double melvar_status_width(void);
/* -1 when launch at login is unavailable, else 0 not registered, 1 enabled,
 * 2 requires approval, 3 not found. */
int melvar_login_status(void);
/* Creates the application and runs its event loop on the calling thread. */
void melvar_run(void);
/* Asks the application to terminate, later, on the main thread. Safe from any thread. */
void melvar_request_quit(void);

/* Implemented by the core, called by the platform layer from the main thread. */

/* One refresh; non-zero reset marks a reset tick (no speed, invalid graph sample). */
void melvar_tick(int reset);
/* Speeds (non-zero) or today's volumes (zero) in the title from the next tick on. */
void melvar_set_mode(int mode);
/* Writes the usage file now if it changed, then stops socket statistics. */
void melvar_save(void);

#ifdef __cplusplus
}
#endif

#endif /* MELVAR_CORE_BOUNDARY_H */

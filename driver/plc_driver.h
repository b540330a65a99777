/*
 * plc_driver: Modbus RTU serial driver plug-in for an operator-panel host runtime.
 *
 * The one public header: every function and data item the library exports,
 * and the two records that pass between the host and the plug-in.
 * It compiles as C (C11 or later) and as C++.
 *
 * Calling order (host side):
 *   ruk_plc_driver_info(info)      any time
 *   ruk_plc_init(&config, &port)   opens and configures the port, or ends the process
 *   ruk_plc_slave_main(0, lb, lw, semid, &port.fd)
 *                                  on a thread of its own; never returns
 */
#ifndef PLC_DRIVER_H
#define PLC_DRIVER_H

#include <stddef.h>
#include <stdint.h>

#if defined(PLC_DRIVER_BUILD)
#define PLC_DRIVER_API __attribute__((visibility("default")))
#else
#define PLC_DRIVER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records shared with the host ---------------------------------------- */

/* COM1 settings, owned by the host and only read by the plug-in. */
typedef struct serial_config {
    const char *device; /* NUL-terminated path of the serial device */
    int32_t baud;       /* bit/s, one of name_arr */
    uint8_t parity;     /* 0 none, 1 odd, 2 even */
    uint8_t data_bits;  /* 7 or 8 */
    uint8_t stop_bits;  /* 1 or 2 */
} serial_config;

/* Port record, owned by the host; the plug-in writes fd and t15_us only. */
typedef struct serial_port {
    int32_t fd;              /* serial descriptor, -1 when opening failed */
    uint8_t host_private[8]; /* the host's; never read or written here */
    uint32_t t15_us;         /* 1.5 x (start + data + parity code + stop bits)
                                / rate, in microseconds: 1.5 character times,
                                but even parity (code 2) counts one bit more */
} serial_port;

#ifdef __cplusplus
#define PLC_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define PLC_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* The host lays both records out naturally aligned; on the 32-bit panel the
 * offsets are fixed by the host and must match to the byte. */
PLC_STATIC_ASSERT(offsetof(serial_config, device) == 0, "serial_config.device");
PLC_STATIC_ASSERT(offsetof(serial_config, baud) == sizeof(void *), "serial_config.baud");
PLC_STATIC_ASSERT(offsetof(serial_config, parity) == sizeof(void *) + 4, "serial_config.parity");
PLC_STATIC_ASSERT(offsetof(serial_config, data_bits) == sizeof(void *) + 5,
                  "serial_config.data_bits");
PLC_STATIC_ASSERT(offsetof(serial_config, stop_bits) == sizeof(void *) + 6,
                  "serial_config.stop_bits");
PLC_STATIC_ASSERT(sizeof(serial_config) == (sizeof(void *) == 4 ? 12 : 16), "serial_config size");
PLC_STATIC_ASSERT(offsetof(serial_port, fd) == 0, "serial_port.fd");
PLC_STATIC_ASSERT(offsetof(serial_port, host_private) == 4, "serial_port.host_private");
PLC_STATIC_ASSERT(offsetof(serial_port, t15_us) == 12, "serial_port.t15_us");
PLC_STATIC_ASSERT(sizeof(serial_port) == 16, "serial_port size");
#if UINTPTR_MAX == 0xFFFFFFFFu
PLC_STATIC_ASSERT(offsetof(serial_config, baud) == 4, "32-bit serial_config.baud");
PLC_STATIC_ASSERT(offsetof(serial_config, parity) == 8, "32-bit serial_config.parity");
PLC_STATIC_ASSERT(offsetof(serial_config, data_bits) == 9, "32-bit serial_config.data_bits");
PLC_STATIC_ASSERT(offsetof(serial_config, stop_bits) == 10, "32-bit serial_config.stop_bits");
PLC_STATIC_ASSERT(sizeof(serial_config) == 12, "32-bit serial_config size");
#endif

/* Sizes of the host's areas that the plug-in may reach, and the panel's
 * limits: LB and LW numbers below PLC_READ_LIMIT can be read, those below
 * PLC_WRITE_LIMIT written. */
#define PLC_LB_WORDS 313u     /* 32-bit words of the local bit area (LB0..LB9999) */
#define PLC_LW_WORDS 10000u   /* 16-bit words of the local word area (LW0..LW9999) */
#define PLC_READ_LIMIT 10000u /* LB/LW numbers 0..9999 readable */
#define PLC_WRITE_LIMIT 9000u /* LB/LW numbers 0..8999 writable */

/* ---- Host entry points -----------------------------------------------------
 * Calling context: ruk_plc_driver_info and the six hooks from any thread at
 * any time, also before ruk_plc_init. ruk_plc_init once, before the slave
 * loop starts, from the host's start-up thread. ruk_plc_slave_main once, on
 * a thread or process that the host gives it for good. No pointer argument
 * may be null. */

/* Writes 23 and 1 into the first two 16-bit fields of info; returns info. */
PLC_DRIVER_API uint16_t *ruk_plc_driver_info(uint16_t *info);

/* Opens and configures config->device; stores port->fd (even -1) and port->t15_us
 * (0 for a rate of 0 or below). When the framing cannot be set, prints
 * "Set Parity Error" and ends the process with EXIT_FAILURE. */
PLC_DRIVER_API void ruk_plc_init(const serial_config *config, serial_port *port);

/* Binds the areas and semaphore set into globle_local_bit, local_short and
 * globle_semid, then runs ProcessComx(*fd_ptr) for good, re-reading *fd_ptr
 * every cycle. host_word is ignored. Never returns. */
PLC_DRIVER_API void ruk_plc_slave_main(int32_t host_word, uint32_t *bit_area, uint16_t *word_area,
                                       int32_t semid, int32_t *fd_ptr);

/* Host-driven read and write hooks: ignore any arguments and return 0. */
PLC_DRIVER_API int32_t ruk_plc_read(void);
PLC_DRIVER_API int32_t ruk_plc_write(void);
PLC_DRIVER_API int32_t write_sbit(void);
PLC_DRIVER_API int32_t write_nbits(void);
PLC_DRIVER_API int32_t write_sword(void);
PLC_DRIVER_API int32_t write_nwords(void);

/* Exported for the host; zero at load and never used by the plug-in. */
PLC_DRIVER_API extern int32_t delay;

/* ---- Local bit and word access --------------------------------------------
 * Calling context: after ruk_plc_slave_main has bound the areas (before that
 * each accessor returns -1 at once and takes no lock), from any thread or
 * process that shares the areas; never while the caller already holds the
 * semaphore (the lock is not recursive, and a second take blocks for good).
 * Each accessor checks its arguments first (a refused call takes no lock and
 * touches no memory), then holds semaphore 0 of globle_semid for exactly one
 * access. Copy buffers may be null only for a length of 0. */

PLC_DRIVER_API extern int32_t globle_semid;       /* host's semaphore set */
PLC_DRIVER_API extern uint32_t *globle_local_bit; /* LB area, 32 bits a word, LSB first */
PLC_DRIVER_API extern uint16_t *local_short;      /* LW area */

/* semop(-1) on semaphore 0, retried on EINTR; 0 or -1. */
PLC_DRIVER_API int32_t LockShm(void);
/* semop(+1) on semaphore 0, retried on EINTR; 0 or -1. */
PLC_DRIVER_API int32_t unLockShm(void);

/* LW index (0..9999) zero-extended; refused: index. */
PLC_DRIVER_API int32_t Read_LW(uint32_t index);
/* Stores the low 16 bits of value into LW index (0..8999); unlock result; refused: index. */
PLC_DRIVER_API int32_t Write_LW(uint32_t index, int32_t value);
/* Copies len bytes from src to the LW area from LW index on; accepted while
 * index + (len + 1) / 2 <= 9000; unlock result; refused or len < 0: index. */
PLC_DRIVER_API int32_t CopyToLW(uint32_t index, const void *src, int32_t len);
/* Copies len bytes from LW index on into dst; accepted while
 * index + (len + 1) / 2 <= 10000; unlock result; refused or len < 0: index. */
PLC_DRIVER_API int32_t CopyFromLW(uint32_t index, void *dst, int32_t len);

/* Set or clear LB n (0..8999); unlock result; refused: n. */
PLC_DRIVER_API int32_t SetLBON(uint32_t n);
PLC_DRIVER_API int32_t SetLBOFF(uint32_t n);
/* LB n (0..9999) as 0 or 1; refused: -1. */
PLC_DRIVER_API int32_t GetLB(uint32_t n);

/* Set or clear bit (0..15) of LW index (0..8999); unlock result; refused: -1. */
PLC_DRIVER_API int32_t SetLWBON(uint32_t index, uint32_t bit);
PLC_DRIVER_API int32_t SetLWBOFF(uint32_t index, uint32_t bit);
/* Bit (0..15) of LW index (0..9999) as 0 or 1; refused: -1. */
PLC_DRIVER_API int32_t GetLWB(uint32_t index, uint32_t bit);

/* ---- Serial transfer and timing --------------------------------------------
 * Calling context: any thread, on a descriptor the caller keeps open; they
 * hold no lock and keep no state. Buffers must not be null unless their
 * length is 0. Delay and ReadData return early when a signal interrupts them
 * (-1 and -2 with errno EINTR); the poll cycle's own waits go on after one. */

/* Sleeps ms milliseconds; usleep's result (0, or -1 when interrupted). A
 * negative ms is no wait: 0 at once. */
PLC_DRIVER_API int32_t Delay(int32_t ms);
/* One write of len bytes; its result (count or -1). A partial write is not continued. */
PLC_DRIVER_API int32_t WriteData(int32_t fd, const uint8_t *data, int32_t len);
/* Waits up to timeout_ms for fd to be readable, then reads once (at most size
 * bytes). -1 time-out, -2 failed wait (also for a descriptor that is not open
 * and a negative time limit), otherwise the read's result: count, 0 at end of
 * file, -1 on error. */
PLC_DRIVER_API int32_t ReadData(int32_t fd, uint8_t *buf, int32_t size, int32_t timeout_ms);

/* ---- Serial port setup ------------------------------------------------------
 * Calling context: the host's start-up thread, before the slave loop uses the
 * descriptor; ruk_plc_init calls OpenDev, set_speed and set_Parity in that
 * order. path must not be null. The rate tables are written by nothing here:
 * a host that changes name_arr or speed_arr does so before ruk_plc_init. */

/* Rows belong together: name_arr[k] bit/s, speed_arr[k] its termios code,
 * adjust_time_bps_arr[k] its adjust time. */
#define PLC_RATE_COUNT 13
PLC_DRIVER_API extern int32_t name_arr[PLC_RATE_COUNT];
PLC_DRIVER_API extern int32_t speed_arr[PLC_RATE_COUNT];
PLC_DRIVER_API extern const int32_t adjust_time_bps_arr[PLC_RATE_COUNT];

/* Opens path read-write, non-blocking, not as controlling terminal; the
 * descriptor, or -1 after perror("Can't Open Serial Port"). */
PLC_DRIVER_API int32_t OpenDev(const char *path);
/* Sets both speeds for a tabled rate (perror "tcsetattr fd1" when applying
 * fails); any other rate changes nothing. */
PLC_DRIVER_API void set_speed(int32_t fd, int32_t rate);
/* Raw mode with 7/8 data bits, 1/2 stop bits, parity 0 none, 1 odd, 2 even;
 * 0, or -1 after its message, leaving the attributes as they were. */
PLC_DRIVER_API int32_t set_Parity(int32_t fd, int32_t data_bits, int32_t stop_bits, int32_t parity);
/* The adjust time paired with rate; -1 for a rate not in name_arr. */
PLC_DRIVER_API int32_t set_adjust_time_bps(int32_t rate);

/* ---- Port protocol ----------------------------------------------------------
 * Calling context: ProcessComx on the slave loop's thread, after the areas are
 * bound (ruk_plc_slave_main does both); crc16 and its tables from anywhere
 * (msg may be null only for len 0). */

/* One poll cycle on fd. A pause of 100 ms on the monotonic clock that signals
 * cannot shorten, then the banner; while LB0 is on, toggles LB1 and LW4 bit 5,
 * prints LW3, discards unread input, and asks slave 1 for holding registers 0
 * and 1. The reply is awaited 100 ms plus 12.5 character times (the request on
 * the wire, the slave's 3.5 characters of silence, the first reply character)
 * from the end of the write, then the larger of 100 ms and 3 character times
 * for each further piece; a character's time comes from fd's termios, and
 * nothing is added when fd is not a terminal. Waits cut short by a signal go
 * on for the time left. Only a whole reply from slave 1 to function 3 with
 * byte count 4 and a matching CRC is stored: LW0 and LW1 in one lock hold. */
PLC_DRIVER_API void ProcessComx(int32_t fd);

/* Modbus CRC-16 over len bytes, high byte = the byte sent first; 0xFFFF for len 0. */
PLC_DRIVER_API uint16_t crc16(const uint8_t *msg, uint8_t len);
PLC_DRIVER_API extern const uint8_t auchCRCHi[256];
PLC_DRIVER_API extern const uint8_t auchCRCLo[256];

#ifdef __cplusplus
}
#endif

#endif /* PLC_DRIVER_H */

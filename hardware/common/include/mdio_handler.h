/*
 * mdio_handler.h - the Ethernet PHY's registers through "/dev/mdio_ioctl".
 *
 * The panel daemon opens the device at start and reads the PHY in its
 * network thread to watch the link. Reads and writes are serialised; a read
 * that fails takes eth1 down and up, reopens the device and tries once more.
 */
#ifndef TQ58_MDIO_HANDLER_H
#define TQ58_MDIO_HANDLER_H

/* Opens the device: 0, or -1 ("open %s failed!"). */
int mdio_init(void);
/* Closes the device: the result of close, -1 when nothing was open. */
int mdio_deinit(void);
/* The register's value (16 bits), or -1 when the read and its retry failed. */
int read_mdio_reg(int phy, int reg);
/* 0, or -1 ("write mdio failed!"). */
int write_mdio_reg(int phy, int reg, int value);

#endif

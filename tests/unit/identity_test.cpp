// The port's identity, read from fake sysfs trees laid out as the kernel
// lays out its own: USB serial adapters, a module of several interfaces,
// UARTs with and without the serial core's port devices, and ports with
// no hardware behind them.
#include "qrv_identity.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// A sysfs tree in a temporary folder.
class FakeSysfs {
public:
    const std::string &root() const { return dir_.path(); }

    // Makes the folder rel (and its parents) and, with a value, the
    // attribute rel/name in it.
    void attr(const std::string &rel, const std::string &name = "", const std::string &value = "")
    {
        std::string path = root();
        size_t at = 0;
        while (at != std::string::npos) {
            size_t next = rel.find('/', at);
            path = root() + "/" + rel.substr(0, next);
            mkdir(path.c_str(), 0755);
            at = next == std::string::npos ? next : next + 1;
        }
        if (!name.empty())
            harness::write_file(path + "/" + name, value + "\n");
    }
    // The link rel -> target, its folder made.
    void link(const std::string &rel, const std::string &target)
    {
        size_t slash = rel.rfind('/');
        attr(rel.substr(0, slash));
        ASSERT_EQ(symlink(target.c_str(), (root() + "/" + rel).c_str()), 0) << rel;
    }
    // A tty at class_dir (under devices/) listed as char device dev, its
    // "device" link to device (relative to class_dir), if any.
    void tty(const std::string &dev, const std::string &class_dir, const std::string &device)
    {
        attr(class_dir, "dev", dev);
        if (!device.empty())
            link(class_dir + "/device", device);
        std::string up = "../..";
        link("dev/char/" + dev, up + "/" + class_dir);
    }
    // A USB device at usb (under devices/) with its ids and serial.
    void usb_device(const std::string &usb, const std::string &serial)
    {
        attr(usb, "idVendor", "0403");
        attr(usb, "idProduct", "6001");
        if (!serial.empty())
            attr(usb, "serial", serial);
    }
    // A usb-serial port ttyUSB<n> on interface iface (hex) of the device at
    // usb: the tty's device is the driver's port, below the interface.
    void usb_serial_port(const std::string &usb, const std::string &iface, int n)
    {
        std::string intf = usb + "/1-1:1." + iface;
        std::string name = "ttyUSB" + std::to_string(n);
        attr(intf, "bInterfaceNumber", iface.size() < 2 ? "0" + iface : iface);
        link(intf + "/" + name + "/driver", "../../../../../bus/usb-serial/drivers/ftdi_sio");
        tty("188:" + std::to_string(n), intf + "/" + name + "/tty/" + name, "../../../" + name);
    }

private:
    harness::TempDir dir_;
};

const char kUsb[] = "devices/pci0000:00/0000:00:14.0/usb1/1-1";

// Reads dev's identity from tree; rc gets the result.
qrv_identity read(const FakeSysfs &tree, unsigned major_no, unsigned minor_no, int *rc)
{
    qrv_identity id;
    *rc = qrv_identity_read(tree.root().c_str(), major_no, minor_no, &id);
    return id;
}

std::string text(const qrv_identity &id, char sep = '=')
{
    char buf[QRV_IDENTITY_TEXT_SIZE];
    return qrv_identity_text(&id, sep, buf, sizeof buf);
}

TEST(Identity, ReadsEachKindOfPortFromItsSysfsEntry)
{
    struct Case {
        const char *what;
        void (*lay)(FakeSysfs &);
        unsigned major_no, minor_no;
        const char *expected;
    } cases[] = {
        {"a USB adapter with a serial number",
         [](FakeSysfs &t) {
             t.usb_device(kUsb, "A1B2");
             t.usb_serial_port(kUsb, "0", 0);
         },
         188, 0, "usb=0403:6001 serial=A1B2 interface=0"},
        {"a USB adapter without one",
         [](FakeSysfs &t) {
             t.usb_device(kUsb, "");
             t.usb_serial_port(kUsb, "0", 0);
         },
         188, 0, "usb=0403:6001 interface=0"},
        {"an ACM port, its tty right on the interface, number in hex",
         [](FakeSysfs &t) {
             t.usb_device(kUsb, "MOD1");
             t.attr(std::string(kUsb) + "/1-1:1.a", "bInterfaceNumber", "0a");
             t.tty("166:0", std::string(kUsb) + "/1-1:1.a/tty/ttyACM0", "../../../1-1:1.a");
         },
         166, 0, "usb=0403:6001 serial=MOD1 interface=10"},
        {"a UART under the serial core's port and controller devices",
         [](FakeSysfs &t) {
             std::string p = "devices/platform/serial8250/serial8250:0/serial8250:0.1";
             t.link("devices/platform/serial8250/driver", "../../../bus/platform/drivers/serial8250");
             t.link("devices/platform/serial8250/serial8250:0/driver", "../../../../bus/serial-base/drivers/ctrl");
             t.link(p + "/driver", "../../../../../bus/serial-base/drivers/port");
             t.tty("4:65", p + "/tty/ttyS1", "../../../serial8250:0.1");
         },
         4, 65, "uart=serial8250 port=ttyS1"},
        {"a UART right on its driver's device",
         [](FakeSysfs &t) {
             t.link("devices/platform/serial8250/driver", "../../../bus/platform/drivers/serial8250");
             t.tty("4:65", "devices/platform/serial8250/tty/ttyS1", "../../../serial8250");
         },
         4, 65, "uart=serial8250 port=ttyS1"},
        {"a virtual terminal: an entry, no hardware",
         [](FakeSysfs &t) { t.tty("4:1", "devices/virtual/tty/tty1", ""); }, 4, 1, "none"},
        {"a pseudo-terminal: no entry at all", [](FakeSysfs &) {}, 136, 3, "none"},
    };
    for (const Case &c : cases) {
        FakeSysfs tree;
        c.lay(tree);
        int rc;
        qrv_identity id = read(tree, c.major_no, c.minor_no, &rc);
        EXPECT_EQ(rc, 0) << c.what;
        EXPECT_EQ(text(id), c.expected) << c.what;
    }
}

// The identity of ttyUSB<n>, interface iface of an adapter with serial,
// read from a tree of its own.
qrv_identity usb_port(const std::string &serial, const std::string &iface, int n)
{
    FakeSysfs tree;
    tree.usb_device(kUsb, serial);
    tree.usb_serial_port(kUsb, iface, n);
    int rc;
    qrv_identity id = read(tree, 188, (unsigned)n, &rc);
    EXPECT_EQ(rc, 0) << serial << " " << iface;
    return id;
}

TEST(Identity, TellsTheInterfacesAndAdaptersOfOneKindApart)
{
    // One module of several interfaces; after a reset the numbering may
    // give ttyUSB2 to another of them.
    FakeSysfs module;
    module.usb_device(kUsb, "MOD1");
    module.usb_serial_port(kUsb, "2", 2);
    module.usb_serial_port(kUsb, "3", 3);
    int rc2, rc3;
    qrv_identity if2 = read(module, 188, 2, &rc2);
    qrv_identity if3 = read(module, 188, 3, &rc3);
    ASSERT_EQ(rc2, 0);
    ASSERT_EQ(rc3, 0);
    EXPECT_EQ(text(if2), "usb=0403:6001 serial=MOD1 interface=2");
    EXPECT_EQ(text(if3), "usb=0403:6001 serial=MOD1 interface=3");
    EXPECT_FALSE(qrv_identity_same(&if2, &if3));

    // The same adapter read again, in a tree laid anew, is the same; one
    // of the same make with another serial number, or none, is not.
    qrv_identity back = usb_port("MOD1", "2", 2);
    qrv_identity moved = usb_port("MOD2", "2", 2);
    qrv_identity unnumbered = usb_port("", "2", 2);
    EXPECT_TRUE(qrv_identity_same(&if2, &back));
    EXPECT_FALSE(qrv_identity_same(&if2, &moved));
    EXPECT_FALSE(qrv_identity_same(&if2, &unnumbered));
    qrv_identity none = read(module, 136, 0, &rc2);
    EXPECT_FALSE(qrv_identity_same(&if2, &none));
}

TEST(Identity, AnEntryNotYetWholeIsNotTakenForADevice)
{
    // USB: the interface is there, its device's ids not yet.
    FakeSysfs usb;
    usb.attr(kUsb);
    usb.usb_serial_port(kUsb, "0", 0);
    int rc;
    read(usb, 188, 0, &rc);
    EXPECT_EQ(rc, -1);

    // A UART's device that no driver is bound to yet.
    FakeSysfs uart;
    uart.attr("devices/platform/serial8250");
    uart.tty("4:65", "devices/platform/serial8250/tty/ttyS1", "../../../serial8250");
    read(uart, 4, 65, &rc);
    EXPECT_EQ(rc, -1);
}

TEST(Identity, TextIsOneWordPerValueInEitherLayout)
{
    qrv_identity id = usb_port("A1 B2=C\x01", "0", 0);
    EXPECT_EQ(std::string(id.serial), "A1 B2=C\x01");  // compared as the device gives it
    EXPECT_EQ(text(id), "usb=0403:6001 serial=A1_B2_C_ interface=0");
    EXPECT_EQ(text(id, ' '), "usb 0403:6001 serial A1_B2_C_ interface 0");

    // Cut to the buffer, never past it.
    char small[12];
    memset(small, 'x', sizeof small);
    qrv_identity_text(&id, '=', small, 8);
    EXPECT_STREQ(small, "usb=040");
    EXPECT_EQ(small[8], 'x');
}

}  // namespace

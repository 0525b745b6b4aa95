// SPDX-License-Identifier: MIT
// The Linux HID platform: hidraw nodes found with libudev, identity and the
// report descriptor read with hidraw ioctls, reports moved with read()/write().
// One interface per top-level collection, named as HidrawNaming.h describes.
#pragma once

#include <memory>

#include "device/UniqueFd.h"
#include "device/hid/HandleTable.h"
#include "device/hid/HidPlatform.h"

class CHidrawPlatform : public IHidPlatform {
public:
    CHidrawPlatform();
    ~CHidrawPlatform() override;
    CHidrawPlatform(const CHidrawPlatform&) = delete;
    CHidrawPlatform& operator=(const CHidrawPlatform&) = delete;

    HidInterfaceList ListInterfaces() override;
    // O_RDWR | O_CLOEXEC, shared with other openers (plus O_NONBLOCK: reads
    // wait in poll(), never in read()).
    std::string NodeOf(const std::string& path) override;
    HidHandle Open(const std::string& path, HidOpenError& error) override;
    // Vendor and product from HIDIOCGRAWINFO; VersionNumber stays 0.
    bool GetAttributes(HidHandle handle, HidAttributes& attributes) override;
    // From the report descriptor, for the collection the path names.
    bool GetCaps(HidHandle handle, HidCaps& caps) override;
    // HIDIOCGRAWPHYS: a USB port path, or what a uhid device's creator set.
    bool GetPhysical(HidHandle handle, std::string& phys) override;
    // HIDIOCGRAWUNIQ: a USB device's serial number, a Bluetooth device's address.
    bool GetSerial(HidHandle handle, std::string& serial) override;
    HidResult Write(HidHandle handle, const uint8_t* report, size_t len) override;
    HidReadResult Read(HidHandle handle, uint8_t* report, size_t len, int timeoutMs) override;
    void CancelIo(HidHandle handle) override;
    void Close(HidHandle handle) override;
    std::unique_ptr<IHidMonitor> CreateMonitor() override;
    std::string ErrorText(int code) override;

    // Takes over an open descriptor that carries one report per read() and
    // write(), as a hidraw node does, whose reports `descriptor` describes;
    // the handle stands for top-level collection `collection`. The descriptor
    // is the handle's from here on, and is closed with it (at once when no
    // handle can be made). Open() ends here; tests hand in a socket pair to
    // play the node.
    HidHandle Adopt(CUniqueFd fd, const uint8_t* descriptor, size_t descriptorSize, size_t collection);

private:
    struct HandleState;
    CHandleTable<HandleState> m_handles;
};

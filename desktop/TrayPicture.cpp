/*
 * Keeps a process-wide map from each live picture's handle to the picture, so that a handle
 * carried in a notify record can be turned back into its icon. The constructor registers a
 * picture, and the destructor takes it out again.
 */
#include "TrayPicture.h"

#include <map>

namespace bf {

namespace {
// Pictures are made and used on the window's thread only.
std::map<uint32_t, const TrayPicture*>& Registry()
{
    static std::map<uint32_t, const TrayPicture*> registry;
    return registry;
}
// Handles count up from 1 for each picture made.
uint32_t nextHandle = 1;
}  // namespace

Picture TrayPicture::FromIcon(const QIcon& icon)
{
    return std::make_shared<const TrayPicture>(Icon, icon);
}

Picture TrayPicture::FromBitmap(const QIcon& image)
{
    return std::make_shared<const TrayPicture>(Bitmap, image);
}

QIcon TrayPicture::IconForHandle(uint32_t handle)
{
    const auto it = Registry().find(handle);
    // A handle that is not in the map, or whose picture has been destroyed, gives a null QIcon
    // rather than failing.
    return it == Registry().end() ? QIcon() : it->second->icon();
}

TrayPicture::TrayPicture(Type type, const QIcon& icon)
    : type_(type), icon_(icon), handle_(nextHandle++)
{
    // The map holds a plain pointer; it stays valid because the destructor erases the entry.
    Registry()[handle_] = this;
}

TrayPicture::~TrayPicture()
{
    Registry().erase(handle_);
}

}  // namespace bf

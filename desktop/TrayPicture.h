// A shared picture with a type and a 32-bit handle, the form in which the
// tray control holds and hands on its icon. The handle is what the record's
// hIcon carries; the backend turns it back into the image.
#pragma once

#include <QIcon>

#include <cstdint>
#include <memory>

namespace bf {

class TrayPicture {
public:
    enum Type { None = 0, Bitmap = 1, Metafile = 2, Icon = 3 };

    static std::shared_ptr<const TrayPicture> FromIcon(const QIcon& icon);
    static std::shared_ptr<const TrayPicture> FromBitmap(const QIcon& image);

    // The icon of a live picture's handle; a null icon once the picture is gone.
    static QIcon IconForHandle(uint32_t handle);

    TrayPicture(Type type, const QIcon& icon);
    ~TrayPicture();
    TrayPicture(const TrayPicture&) = delete;
    TrayPicture& operator=(const TrayPicture&) = delete;

    Type type() const { return type_; }
    uint32_t handle() const { return handle_; }
    const QIcon& icon() const { return icon_; }

private:
    Type type_;
    QIcon icon_;
    uint32_t handle_;
};

using Picture = std::shared_ptr<const TrayPicture>;

}  // namespace bf

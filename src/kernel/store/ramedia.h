// Random-access media: a named file with open, close, sequential and
// positioned transfers. RAMedia sits on the platform's file layer.
#pragma once

#include <stdint.h>

#include "utils/types.h"
#include "utils/zstring.h"

class Media {
public:
  Media() {}
  explicit Media(const String& name) : m_name(name) {}
  virtual ~Media();

  virtual bool isOpen() const = 0;
  virtual ZyResult open(u32 mode, u32 flags) = 0;
  virtual ZyResult close() = 0;
  // Answers 0 only when exactly count bytes moved.
  virtual ZyResult read(void* buffer, u32 count, u32& transferred) = 0;
  virtual ZyResult write(const void* buffer, u32 count, u32& transferred) = 0;
  // The file's length; -1 when unknown.
  virtual s64 size();

  const String& name() const { return m_name; }

protected:
  String m_name;
};

class RAMedia : public Media {
public:
  RAMedia() : m_handle(-1) {}
  explicit RAMedia(const String& path) : Media(path), m_handle(-1) {}
  ~RAMedia() override;

  bool isOpen() const override { return m_handle != -1; }
  ZyResult open(u32 mode, u32 flags) override;
  ZyResult close() override;
  ZyResult read(void* buffer, u32 count, u32& transferred) override;
  ZyResult write(const void* buffer, u32 count, u32& transferred) override;
  // Leaves the file position at 0.
  s64 size() override;

  // The new position, or -1.
  virtual s64 seek(u32 position);
  virtual ZyResult readAt(u32 position, void* buffer, u32 count, u32& transferred);
  virtual ZyResult writeAt(u32 position, const void* buffer, u32 count, u32& transferred);
  // Starts bringing [position, position + count) in ahead of reads that
  // will want it (the file layer's read-ahead); media without one ignore
  // it. Moves the read position.
  virtual void prefetch(u32 position, u32 count);
  // Whether the name opens for reading; the media's own state is untouched.
  virtual bool exists();
  // The file layer's handle of the open file (-1 when closed), for
  // readers that take a region of it.
  intptr_t fileHandle() const { return m_handle; }

private:
  intptr_t m_handle;
};

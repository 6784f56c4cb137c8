// The renderer's memory: buffers that grow, textures and the font atlas.

#include <algorithm>
#include <cstring>

#include "screen/screen.h"
#include "screen/steps.h"
#include "vulkan/renderer.h"
#include "vulkan/renderer_detail.h"

namespace velmora::gui {

using detail::check;
using detail::fail;
using detail::kFramesInFlight;
using detail::kMaxTextures;
using detail::make;

// Returns the index of the first memory type that the resource accepts and that has at least the
// asked-for properties; extra properties do not rule a type out. Vulkan orders its types so that
// the first match is the one to prefer. Without a match it ends in `fail`, so callers need not
// check the index.
std::uint32_t Renderer::memory_type(std::uint32_t allowed, VkMemoryPropertyFlags flags) const {
  for (std::uint32_t i = 0; i < memory_properties_.memoryTypeCount; ++i) {
    // Bit i of `allowed` stands for type i: with 0b0110 only types 1 and 2 are considered.
    if ((allowed & (1u << i)) != 0 &&
        (memory_properties_.memoryTypes[i].propertyFlags & flags) == flags) {
      return i;
    }
  }
  fail("GUI renderer: no suitable memory type", VK_ERROR_OUT_OF_DEVICE_MEMORY);
}

// Makes a buffer with an allocation of its own, mapped for as long as the buffer lives. `size`
// keeps the requested bytes, which `ensure_size` compares against, not the possibly larger
// allocation.
Renderer::Buffer Renderer::create_buffer(VkDeviceSize size, VkBufferUsageFlags usage) {
  Buffer buffer;
  buffer.size = size;
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  buffer.buffer = make<vk::UniqueBuffer>(device_, vk::vkCreateBuffer, info, "buffer");
  VkMemoryRequirements requirements;
  vk::vkGetBufferMemoryRequirements(device_, buffer.buffer.get(), &requirements);
  VkMemoryAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  // The driver may ask for more than `size`, for alignment or padding.
  alloc.allocationSize = requirements.size;
  // Host-visible so that it can be mapped, and coherent so that plain writes through `mapped`
  // reach the device without explicit flushes.
  alloc.memoryTypeIndex =
      memory_type(requirements.memoryTypeBits,
                  VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  buffer.memory = make<vk::UniqueMemory>(device_, vk::vkAllocateMemory, alloc, "buffer memory");
  check(vk::vkBindBufferMemory(device_, buffer.buffer.get(), buffer.memory.get(), 0),
        "buffer memory");
  check(vk::vkMapMemory(device_, buffer.memory.get(), 0, VK_WHOLE_SIZE, 0, &buffer.mapped),
        "buffer mapping");
  return buffer;
}

void Renderer::destroy_buffer(Buffer& buffer) {
  // The buffer before the memory it is bound to.
  buffer.buffer.reset();
  // Freeing the memory also unmaps it, so `mapped` dangles until the next line resets the whole
  // struct to its empty state.
  buffer.memory.reset();
  buffer = Buffer{};
}

// Makes the buffer hold at least `size` bytes, never shrinking it. Growing replaces the buffer, so
// its old contents, handle and `mapped` pointer are gone: call this before writing the data and
// before binding the buffer.
void Renderer::ensure_size(Buffer& buffer, VkDeviceSize size, VkBufferUsageFlags usage) {
  if (buffer.size >= size) return;
  // Doubling from at least 64 KiB keeps reallocations rare: an empty buffer asked for 100 KiB gets
  // 128 KiB, and a later request for 300 KiB goes through 256 to 512 KiB.
  VkDeviceSize grown = std::max<VkDeviceSize>(buffer.size, VkDeviceSize{64} << 10);
  while (grown < size) grown *= 2;
  destroy_buffer(buffer);  // the slot's fence has been waited for: the GPU no longer reads it
  buffer = create_buffer(grown, usage);
}

// Gives a command buffer already in the recording state; `submit_one_off` ends it and takes over
// its release. `what` names the step in failures.
VkCommandBuffer Renderer::begin_one_off(const char* what) {
  // One-offs are not waited for, so each new one is the occasion to reclaim those that have
  // finished in the meantime.
  release_finished_one_offs();
  VkCommandBufferAllocateInfo cmd_info{};
  cmd_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  cmd_info.commandPool = command_pool_.get();
  cmd_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cmd_info.commandBufferCount = 1;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  check(vk::vkAllocateCommandBuffers(device_, &cmd_info, &cmd), what);
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  check(vk::vkBeginCommandBuffer(cmd, &begin), what);
  return cmd;
}

// Ends and submits the commands, then keeps `one_off` in `one_offs_` so that the buffers, image
// and framebuffer it owns outlive the GPU's use of them. `commands` names a failure to finish
// recording, `what` a failure to submit.
void Renderer::submit_one_off(VkCommandBuffer cmd, OneOff one_off, const char* commands,
                              const char* what) {
  check(vk::vkEndCommandBuffer(cmd), commands);
  one_off.commands = cmd;
  VkFenceCreateInfo fence_info{};
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  // Created unsignalled: it signals only when this submission has completed, which is what
  // `release_finished_one_offs` looks for.
  one_off.done = make<vk::UniqueFence>(device_, vk::vkCreateFence, fence_info, "fence");
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  check(vk::vkQueueSubmit(queue_, 1, &submit, one_off.done.get()), what);
  one_offs_.push_back(std::move(one_off));
}

// Polls each fence without blocking. An entry whose fence has not signalled stays in the list for
// a later call; a finished one gives back its command buffer and texture here, and the rest goes
// with the erased element's owners.
void Renderer::release_finished_one_offs() {
  std::erase_if(one_offs_, [this](OneOff& one_off) {
    if (vk::vkGetFenceStatus(device_, one_off.done.get()) != VK_SUCCESS) return false;
    vk::vkFreeCommandBuffers(device_, command_pool_.get(), 1, &one_off.commands);
    // Only a texture tied to the submission goes here, such as the warm-up's white pixel; ordinary
    // uploads leave this at 0 and their texture stays registered.
    if (one_off.texture != 0) release_texture(one_off.texture);
    return true;
  });
}

// Makes a 2D image with one mip level and one layer, binds it to device-local memory and adds a
// view of the same format. The contents are undefined and the layout is not yet usable: the caller
// brings it into the layout it needs by a barrier or a render pass. `set` stays null.
Renderer::Texture Renderer::create_image(std::uint32_t width, std::uint32_t height, VkFormat format,
                                         VkImageUsageFlags usage, const std::string& what) {
  VkDevice device = device_;
  Texture texture;
  VkImageCreateInfo image_info{};
  image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.format = format;
  image_info.extent = {width, height, 1};
  image_info.mipLevels = 1;
  image_info.arrayLayers = 1;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  image_info.usage = usage;
  image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  texture.image = make<vk::UniqueImage>(device, vk::vkCreateImage, image_info, what.c_str());
  const VkImage image = texture.image.get();
  VkMemoryRequirements requirements;
  vk::vkGetImageMemoryRequirements(device, image, &requirements);
  VkMemoryAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  alloc.allocationSize = requirements.size;
  alloc.memoryTypeIndex =
      memory_type(requirements.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  const std::string memory = what + " memory";
  texture.memory = make<vk::UniqueMemory>(device, vk::vkAllocateMemory, alloc, memory.c_str());
  check(vk::vkBindImageMemory(device, image, texture.memory.get(), 0), memory.c_str());

  VkImageViewCreateInfo view_info{};
  view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view_info.image = image;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view_info.format = format;
  view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  texture.view =
      make<vk::UniqueImageView>(device, vk::vkCreateImageView, view_info, (what + " view").c_str());
  return texture;
}

// The shared path of registered textures, the font atlas and the warm-up pixel: image, descriptor
// set, then a queued copy of the pixels. `rgba` is copied into the staging buffer before this
// returns, so the caller may free it at once.
core::TextureHandle Renderer::add_texture(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                          std::uint32_t height, VkFormat format) {
  // Tightly packed rows are required: a 2 x 3 texture needs exactly 24 bytes. Widening `width`
  // first makes the product a `std::size_t` rather than a 32-bit one.
  if (rgba.size() != std::size_t{width} * height * 4 || width == 0 || height == 0) {
    detail::fatal("GUI renderer: texture pixels do not match the size " + std::to_string(width) +
                  "x" + std::to_string(height));
  }
  VkDevice device = device_;
  Texture texture =
      create_image(width, height, format,
                   VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, "texture");
  const VkImage image = texture.image.get();

  VkDescriptorSetAllocateInfo set_info{};
  set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  set_info.descriptorPool = descriptor_pool_.get();
  set_info.descriptorSetCount = 1;
  set_info.pSetLayouts = set_layout_.address();
  check(vk::vkAllocateDescriptorSets(device, &set_info, &texture.set), "texture descriptor");
  // Vulkan ignores the sampler given here when the set layout has immutable samplers, and accepts
  // a null one for this descriptor type only then. The layout named is the one the second barrier
  // below leaves the image in.
  VkDescriptorImageInfo descriptor{VK_NULL_HANDLE, texture.view.get(),
                                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet write{};
  write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  write.dstSet = texture.set;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = &descriptor;
  vk::vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);

  // Upload through a staging buffer with a one-off command buffer, not waited for: what is
  // submitted after it comes after it (the barrier makes the pixels visible to the fragment
  // shaders of later submissions), and the staging buffer goes once it is done.
  Buffer staging = create_buffer(rgba.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
  // No flush follows, because the staging memory is host-coherent, and submitting makes earlier
  // host writes visible to the device.
  std::memcpy(staging.mapped, rgba.data(), rgba.size());
  VkCommandBuffer cmd = begin_one_off("upload commands");
  VkImageMemoryBarrier barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  // The image is new, so its old contents may be discarded and there is no earlier access to wait
  // for.
  barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  vk::vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                           0, 0, nullptr, 0, nullptr, 1, &barrier);
  // The row length and image height left at 0 mean tightly packed rows, as the size check demands.
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {width, height, 1};
  vk::vkCmdCopyBufferToImage(cmd, staging.buffer.get(), image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             1, &region);
  barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
  vk::vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                           VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                           &barrier);
  OneOff upload;
  upload.buffers.push_back(std::move(staging));
  submit_one_off(cmd, std::move(upload), "upload commands", "texture upload");

  // Ids count up from 1 and are not reused, so 0 can mean "no texture" in `font_texture_id_` and
  // `OneOff::texture`.
  const std::uint64_t id = next_texture_id_++;
  textures_.emplace(id, std::move(texture));
  return core::TextureHandle{id};
}

// Frees the set and the image at once, so the GPU must be done with both: callers get there
// through a signalled fence or an idle device. An unknown id is ignored.
void Renderer::release_texture(std::uint64_t id) {
  auto texture = textures_.find(id);
  if (texture == textures_.end()) return;
  vk::vkFreeDescriptorSets(device_, descriptor_pool_.get(), 1, &texture->second.set);
  textures_.erase(texture);
}

// The sRGB format makes sampling decode the colour channels to linear light; alpha is read as it
// is.
core::TextureHandle Renderer::register_texture(std::span<const std::uint8_t> premultiplied_rgba,
                                               std::uint32_t width, std::uint32_t height) {
  return add_texture(premultiplied_rgba, width, height, VK_FORMAT_R8G8B8A8_SRGB);
}

void Renderer::upload_font_atlas() {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> premultiplied;
  // The atlas is white with coverage in alpha; in linear light premultiplying is a product, so
  // each premultiplied pixel is its coverage four times. Straight from the coverage where the
  // atlas has it (it has, unless a font brought coloured glyphs).
  atlas->GetTexDataAsAlpha8(&pixels, &width, &height);
  if (pixels != nullptr) {
    premultiplied.resize(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < std::size_t(width) * height; ++i) {
      std::memset(premultiplied.data() + i * 4, pixels[i], 4);
    }
  } else {
    atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
    premultiplied.assign(pixels, pixels + std::size_t(width) * height * 4);
    // Multiplies colour by alpha with rounding to nearest: colour 200 at alpha 128 gives (25600 +
    // 127) / 255 = 100. Alpha 255 leaves the colour unchanged and alpha 0 makes it 0.
    for (std::size_t i = 0; i < premultiplied.size(); i += 4) {
      const unsigned a = premultiplied[i + 3];
      for (std::size_t c = 0; c < 3; ++c) {
        premultiplied[i + c] = static_cast<std::uint8_t>((premultiplied[i + c] * a + 127) / 255);
      }
    }
  }
  // Frames still in flight may sample the old atlas, and its set and image are freed immediately,
  // hence the full wait. The first upload has nothing to replace and skips it.
  if (font_texture_id_ != 0) {
    check(vk::vkDeviceWaitIdle(device_), "font atlas");
    release_texture(font_texture_id_);
  }
  // UNORM rather than sRGB: coverage is already linear and must not be decoded when sampled.
  const core::TextureHandle handle =
      add_texture(premultiplied, static_cast<std::uint32_t>(width),
                  static_cast<std::uint32_t>(height), VK_FORMAT_R8G8B8A8_UNORM);
  font_texture_id_ = handle.id;
  // Needed after every upload, since the new texture has a new id and the old one no longer
  // exists.
  atlas->SetTexID(to_texture_id(handle));
}

void Renderer::warm_up() {
  const steps::Timer step("warm_up");
  VkDevice device = device_;
  // An image of the surface's format to draw into, where the device can.
  VkFormatProperties format_properties{};
  vk::vkGetPhysicalDeviceFormatProperties(adapter_, format_, &format_properties);
  // The pipeline blends, so the format must support blending as a colour attachment of an
  // optimally tiled image.
  if ((format_properties.optimalTilingFeatures & VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT) ==
      0) {
    return;
  }
  constexpr std::uint32_t kSize = 16;
  OneOff warm_up;
  warm_up.target =
      create_image(kSize, kSize, format_, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, "warm-up image");
  const Texture& target = warm_up.target;
  VkFramebufferCreateInfo framebuffer_info{};
  framebuffer_info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  framebuffer_info.renderPass = render_pass_.get();
  framebuffer_info.attachmentCount = 1;
  framebuffer_info.pAttachments = target.view.address();
  framebuffer_info.width = kSize;
  framebuffer_info.height = kSize;
  framebuffer_info.layers = 1;
  warm_up.framebuffer = make<vk::UniqueFramebuffer>(device, vk::vkCreateFramebuffer,
                                                    framebuffer_info, "warm-up framebuffer");

  // The font atlas's format too (it comes later): a white pixel of its own.
  const std::uint8_t white[4] = {255, 255, 255, 255};
  // Its upload is submitted before the warm-up's own commands, so the pixel is ready when drawn.
  // Recording the id in `warm_up` releases the texture along with the submission.
  warm_up.texture = add_texture(white, 1, 1, VK_FORMAT_R8G8B8A8_UNORM).id;

  // One quad over the image, drawn once with each texture.
  const float size = static_cast<float>(kSize);
  const ImDrawVert quad[4] = {{{0, 0}, {0, 0}, IM_COL32_WHITE},
                              {{size, 0}, {1, 0}, IM_COL32_WHITE},
                              {{size, size}, {1, 1}, IM_COL32_WHITE},
                              {{0, size}, {0, 1}, IM_COL32_WHITE}};
  const ImDrawIdx indices[6] = {0, 1, 2, 0, 2, 3};
  // `vertices` refers to an element of the vector; without the reserve, adding the second buffer
  // could reallocate and leave it dangling.
  warm_up.buffers.reserve(2);
  Buffer& vertices =
      warm_up.buffers.emplace_back(create_buffer(sizeof quad, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT));
  std::memcpy(vertices.mapped, quad, sizeof quad);
  Buffer& index_buffer =
      warm_up.buffers.emplace_back(create_buffer(sizeof indices, VK_BUFFER_USAGE_INDEX_BUFFER_BIT));
  std::memcpy(index_buffer.mapped, indices, sizeof indices);

  VkCommandBuffer cmd = begin_one_off("warm-up commands");
  VkClearValue clear{};
  clear.color = {{1.0f, 1.0f, 1.0f, 1.0f}};
  VkRenderPassBeginInfo pass{};
  pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  pass.renderPass = render_pass_.get();
  pass.framebuffer = warm_up.framebuffer.get();
  pass.renderArea.extent = {kSize, kSize};
  pass.clearValueCount = 1;
  pass.pClearValues = &clear;
  vk::vkCmdBeginRenderPass(cmd, &pass, VK_SUBPASS_CONTENTS_INLINE);
  vk::vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_.get());
  const VkDeviceSize offset = 0;
  vk::vkCmdBindVertexBuffers(cmd, 0, 1, vertices.buffer.address(), &offset);
  vk::vkCmdBindIndexBuffer(cmd, index_buffer.buffer.get(), 0,
                           sizeof(ImDrawIdx) == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
  const VkViewport viewport{0.0f, 0.0f, size, size, 0.0f, 1.0f};
  vk::vkCmdSetViewport(cmd, 0, 1, &viewport);
  const VkRect2D scissor{{0, 0}, {kSize, kSize}};
  vk::vkCmdSetScissor(cmd, 0, 1, &scissor);
  // Scale, then offset, from pixels to Vulkan's clip range: with size 16 the scale is 0.125, so 0
  // maps to -1 and 16 to 16 * 0.125 - 1 = 1.
  const float transform[4] = {2.0f / size, 2.0f / size, -1.0f, -1.0f};
  vk::vkCmdPushConstants(cmd, pipeline_layout_.get(), VK_SHADER_STAGE_VERTEX_BIT, 0,
                         sizeof transform, transform);
  // Covers the textures registered so far, including the white pixel just added; those registered
  // later are not drawn here.
  for (const auto& [id, texture] : textures_) {
    vk::vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout_.get(), 0, 1,
                                &texture.set, 0, nullptr);
    vk::vkCmdDrawIndexed(cmd, 6, 1, 0, 0, 0);
  }
  vk::vkCmdEndRenderPass(cmd);
  // `vertices`, `index_buffer` and `target` refer into `warm_up` and must not be used after this
  // move.
  submit_one_off(cmd, std::move(warm_up), "warm-up commands", "warm-up");
}

}  // namespace velmora::gui

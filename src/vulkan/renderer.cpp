/*
 * Draws ImGui's draw data into swapchain images with one render pass and one pipeline, and
 * presents them. The constructor makes what does not depend on the window's size; `use_swapchain`
 * adds a framebuffer and a semaphore for each image. A frame is `acquire_frame`, repeated until it
 * gives `frame`, then `render_and_present`, which relies on the fence wait and the `image_index_`
 * of the former. Frame slots are used in turn through `slot_`. `stale_` carries a suboptimal
 * acquire over to the result of `render_and_present`, which asks the caller for a new swapchain.
 */
#include "vulkan/renderer.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "screen/clip.h"
#include "screen/screen.h"
#include "screen/steps.h"
#include "support/fatal.h"
#include "vulkan/renderer_detail.h"

// SPIR-V of the shaders, compiled at build time.
#include <cstdint>

#include "vulkan/shaders/gui.frag.h"
#include "vulkan/shaders/gui.vert.h"

namespace velmora::gui {

using detail::check;
using detail::fail;
using detail::kFramesInFlight;
using detail::kMaxTextures;
using detail::make;

// Makes the objects in the order in which they need each other: the command pool before its
// buffers, the sampler before the set layout that embeds it, and the pipeline last, as it refers
// to both the render pass and the set layout. The handles taken from `gpu` are not owned, so the
// device must outlive the renderer.
Renderer::Renderer(const Gpu& gpu, VkFormat format, std::span<const std::uint8_t> cache_data)
    : adapter_(gpu.adapter), device_(gpu.device.get()), queue_(gpu.queue), format_(format) {
  const steps::Timer step("renderer");
  VkDevice device = device_;
  vk::vkGetPhysicalDeviceMemoryProperties(gpu.adapter, &memory_properties_);

  // One colour attachment, cleared at the start of every frame and presented at the end.
  VkAttachmentDescription attachment{};
  attachment.format = format;
  attachment.samples = VK_SAMPLE_COUNT_1_BIT;
  attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // The old content of the image may be thrown away, as the clear overwrites it; so the same pass
  // serves an image that was never drawn to and one that was presented before.
  attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  // The render pass itself moves the image to the layout that presentation needs, so no barrier is
  // recorded for it in `render_and_present`.
  attachment.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
  VkAttachmentReference colour_ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &colour_ref;
  VkSubpassDependency dependency{};
  // The submit waits for the acquired image at the colour output stage. This dependency ties the
  // pass's first layout change to the same stage; without it the change could happen before the
  // image has been handed over by the presentation engine.
  dependency.srcSubpass = VK_SUBPASS_EXTERNAL;
  dependency.dstSubpass = 0;
  dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependency.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependency.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  VkRenderPassCreateInfo pass_info{};
  pass_info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  pass_info.attachmentCount = 1;
  pass_info.pAttachments = &attachment;
  pass_info.subpassCount = 1;
  pass_info.pSubpasses = &subpass;
  pass_info.dependencyCount = 1;
  pass_info.pDependencies = &dependency;
  render_pass_ =
      make<vk::UniqueRenderPass>(device, vk::vkCreateRenderPass, pass_info, "render pass");

  VkSemaphoreCreateInfo semaphore_info{};
  semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;

  VkCommandPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Lets `render_and_present` reset the command buffer of one slot while those of other slots may
  // still be executing.
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool_info.queueFamilyIndex = gpu.queue_family;
  command_pool_ =
      make<vk::UniqueCommandPool>(device, vk::vkCreateCommandPool, pool_info, "command pool");

  slots_.resize(kFramesInFlight);
  for (FrameSlot& slot : slots_) {
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = command_pool_.get();
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    check(vk::vkAllocateCommandBuffers(device, &alloc, &slot.commands), "command buffer");
    VkFenceCreateInfo fence_info{};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    // Created signalled, since `acquire_frame` waits on the fence before the slot's first submit.
    // Unsignalled, that first wait could only time out.
    fence_info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    slot.done = make<vk::UniqueFence>(device, vk::vkCreateFence, fence_info, "fence");
    // One for each slot and not for each image, because the semaphore has to be named before the
    // acquire tells which image it gives.
    slot.acquired =
        make<vk::UniqueSemaphore>(device, vk::vkCreateSemaphore, semaphore_info, "semaphore");
  }

  VkSamplerCreateInfo sampler_info{};
  sampler_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  sampler_info.magFilter = VK_FILTER_LINEAR;
  sampler_info.minFilter = VK_FILTER_LINEAR;
  sampler_info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  sampler_info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  sampler_info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  sampler_info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  // Only the base level is sampled.
  sampler_info.maxLod = 0.0f;
  sampler_ = make<vk::UniqueSampler>(device, vk::vkCreateSampler, sampler_info, "sampler");
  const VkSampler sampler = sampler_.get();

  VkDescriptorSetLayoutBinding binding{};
  binding.binding = 0;
  binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  binding.descriptorCount = 1;
  binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  // The sampler is built into the layout, so descriptor sets made from it take their sampler from
  // here. `sampler_` must therefore stay alive as long as the layout and its sets are used.
  binding.pImmutableSamplers = &sampler;
  VkDescriptorSetLayoutCreateInfo layout_info{};
  layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  layout_info.bindingCount = 1;
  layout_info.pBindings = &binding;
  set_layout_ = make<vk::UniqueDescriptorSetLayout>(device, vk::vkCreateDescriptorSetLayout,
                                                    layout_info, "descriptor set layout");

  // The pool holds `kMaxTextures` sets of one image each, which bounds how many can exist at a
  // time. The flag below allows a set to be freed on its own instead of resetting the whole pool.
  VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kMaxTextures};
  VkDescriptorPoolCreateInfo descriptor_pool_info{};
  descriptor_pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  descriptor_pool_info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  descriptor_pool_info.maxSets = kMaxTextures;
  descriptor_pool_info.poolSizeCount = 1;
  descriptor_pool_info.pPoolSizes = &pool_size;
  descriptor_pool_ = make<vk::UniqueDescriptorPool>(device, vk::vkCreateDescriptorPool,
                                                    descriptor_pool_info, "descriptor pool");

  create_pipeline(cache_data);
}

Renderer::~Renderer() {
  // Frames may still be drawn or presented; the members then release their objects, newest
  // first. A device that is lost is idle too, so the result does not matter here.
  vk::vkDeviceWaitIdle(device_);
}

std::vector<std::uint8_t> Renderer::pipeline_cache_data() const {
  std::vector<std::uint8_t> data;
  // Without a cache object, which `create_pipeline` tolerates, there is nothing to ask the driver
  // for.
  if (pipeline_cache_.get() == VK_NULL_HANDLE) return data;
  std::size_t size = 0;
  // With a null buffer this call only reports the size needed; the second call below fetches the
  // data.
  if (vk::vkGetPipelineCacheData(device_, pipeline_cache_.get(), &size, nullptr) != VK_SUCCESS) {
    return data;
  }
  data.resize(size);
  if (vk::vkGetPipelineCacheData(device_, pipeline_cache_.get(), &size, data.data()) !=
      VK_SUCCESS) {
    data.clear();
  }
  data.resize(size);
  return data;
}

// Makes `framebuffers_` and `rendered_` parallel to the swapchain's images, so that `image_index_`
// from an acquire indexes both. The swapchain is only referred to: the caller keeps it and its
// views alive until `drop_swapchain` or the next call here has run.
void Renderer::use_swapchain(const Swapchain& swapchain) {
  // Empties both vectors first, as the loop appends; leftovers would shift the entries away from
  // their image indices.
  drop_swapchain();
  VkSemaphoreCreateInfo semaphore_info{};
  semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  for (const vk::UniqueImageView& view : swapchain.views) {
    VkFramebufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    info.renderPass = render_pass_.get();
    info.attachmentCount = 1;
    info.pAttachments = view.address();
    info.width = swapchain.extent.width;
    info.height = swapchain.extent.height;
    info.layers = 1;
    framebuffers_.push_back(
        make<vk::UniqueFramebuffer>(device_, vk::vkCreateFramebuffer, info, "framebuffer"));
    // One for each image and not for each slot: presentation waits on it, and a slot's fence does
    // not say when that wait is over. Once the same image is acquired again, its semaphore is free
    // for reuse.
    rendered_.push_back(
        make<vk::UniqueSemaphore>(device_, vk::vkCreateSemaphore, semaphore_info, "semaphore"));
  }
  swapchain_ = swapchain.handle.get();
  extent_ = swapchain.extent;
}

// Lets go of everything tied to the current swapchain, without destroying the swapchain itself.
// The null handle left at the end makes a second call return at once, without another wait for the
// device.
void Renderer::drop_swapchain() {
  if (swapchain_ == VK_NULL_HANDLE) return;
  // Earlier frames may still draw into the images or wait on the semaphores. A lost device is
  // idle too; the next acquire reports it.
  vk::vkDeviceWaitIdle(device_);
  framebuffers_.clear();
  rendered_.clear();
  swapchain_ = VK_NULL_HANDLE;
}

// Makes the cache object, the pipeline layout and the single pipeline, with the saved cache as a
// head start. Needs `render_pass_` and `set_layout_` to exist already.
void Renderer::create_pipeline(std::span<const std::uint8_t> cache_data) {
  const steps::Timer step("pipeline");
  VkDevice device = device_;
  // A cache refused by the driver gives way to an empty one; without one the pipeline is made
  // all the same.
  for (const std::span<const std::uint8_t> initial :
       {cache_data, std::span<const std::uint8_t>()}) {
    VkPipelineCacheCreateInfo cache_info{};
    cache_info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    cache_info.initialDataSize = initial.size();
    cache_info.pInitialData = initial.data();
    VkPipelineCache cache = VK_NULL_HANDLE;
    if (vk::vkCreatePipelineCache(device, &cache_info, nullptr, &cache) == VK_SUCCESS) {
      pipeline_cache_ = vk::UniquePipelineCache(device, cache);
      break;
    }
    // Reached only after a failure. If `cache_data` was empty from the start, a second try would
    // be the same call again, so the loop ends and `pipeline_cache_` stays null, which pipeline
    // creation accepts.
    if (initial.empty()) break;
  }
  auto shader = [&](const std::uint32_t* code, std::size_t bytes) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = bytes;
    info.pCode = code;
    return make<vk::UniqueShaderModule>(device, vk::vkCreateShaderModule, info, "shader module");
  };
  // Needed only until the pipeline is made.
  const vk::UniqueShaderModule vertex = shader(gui_vert_spv, sizeof gui_vert_spv);
  const vk::UniqueShaderModule fragment = shader(gui_frag_spv, sizeof gui_frag_spv);

  // Four floats, 16 bytes: the x and y scale, then the x and y offset, which `render_and_present`
  // pushes as `transform`. Size and stage must agree in both places and in the vertex shader.
  VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, 4 * sizeof(float)};
  VkPipelineLayoutCreateInfo layout_info{};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = set_layout_.address();
  layout_info.pushConstantRangeCount = 1;
  layout_info.pPushConstantRanges = &push;
  pipeline_layout_ = make<vk::UniquePipelineLayout>(device, vk::vkCreatePipelineLayout, layout_info,
                                                    "pipeline layout");

  VkPipelineShaderStageCreateInfo stages[2]{};
  stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vertex.get();
  stages[0].pName = "main";
  stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = fragment.get();
  stages[1].pName = "main";

  VkVertexInputBindingDescription vertex_binding{0, sizeof(ImDrawVert),
                                                 VK_VERTEX_INPUT_RATE_VERTEX};
  // Location, binding, format and offset of each field, the locations being those the vertex
  // shader reads. The colour is stored as four bytes and reaches the shader as floats from 0 to 1,
  // so 255 becomes 1.0.
  VkVertexInputAttributeDescription attributes[3] = {
      {0, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(ImDrawVert, pos)},
      {1, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(ImDrawVert, uv)},
      {2, 0, VK_FORMAT_R8G8B8A8_UNORM, offsetof(ImDrawVert, col)},
  };
  VkPipelineVertexInputStateCreateInfo vertex_input{};
  vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  vertex_input.vertexBindingDescriptionCount = 1;
  vertex_input.pVertexBindingDescriptions = &vertex_binding;
  vertex_input.vertexAttributeDescriptionCount = 3;
  vertex_input.pVertexAttributeDescriptions = attributes;

  VkPipelineInputAssemblyStateCreateInfo assembly{};
  assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;

  VkPipelineViewportStateCreateInfo viewport{};
  viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  // Only the counts are fixed here. The rectangles are dynamic state set while recording, so a
  // resized window needs new framebuffers but no new pipeline.
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;

  VkPipelineRasterizationStateCreateInfo raster{};
  raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  // Triangles are drawn whichever way they wind, which leaves the front face setting below without
  // effect.
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  raster.lineWidth = 1.0f;

  VkPipelineMultisampleStateCreateInfo multisample{};
  multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;

  // Premultiplied alpha.
  VkPipelineColorBlendAttachmentState blend{};
  blend.blendEnable = VK_TRUE;
  // The source colour is added as it is, because it has been multiplied by its alpha already. Half
  // transparent red (0.5, 0, 0, 0.5) over white gives red 0.5 + 1 * 0.5 = 1 and green 0 + 1 * 0.5
  // = 0.5. A factor of source alpha here would apply the alpha twice.
  blend.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
  blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  blend.colorBlendOp = VK_BLEND_OP_ADD;
  blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
  blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  blend.alphaBlendOp = VK_BLEND_OP_ADD;
  blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                         VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  VkPipelineColorBlendStateCreateInfo blend_state{};
  blend_state.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  blend_state.attachmentCount = 1;
  blend_state.pAttachments = &blend;

  VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic{};
  dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamic_states;

  // Left zeroed, so depth and stencil tests are off and triangles cover each other in the order
  // they are drawn. The render pass has no depth attachment either.
  VkPipelineDepthStencilStateCreateInfo depth{};
  depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;

  VkGraphicsPipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  info.stageCount = 2;
  info.pStages = stages;
  info.pVertexInputState = &vertex_input;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = &depth;
  info.pColorBlendState = &blend_state;
  info.pDynamicState = &dynamic;
  info.layout = pipeline_layout_.get();
  // Binds the pipeline to render passes compatible with this one, and so to images of the format
  // given to the constructor. A swapchain of another format needs another renderer.
  info.renderPass = render_pass_.get();
  info.subpass = 0;
  VkPipeline pipeline = VK_NULL_HANDLE;
  check(vk::vkCreateGraphicsPipelines(device, pipeline_cache_.get(), 1, &info, nullptr, &pipeline),
        "pipeline");
  pipeline_ = vk::UniquePipeline(device, pipeline);
}

// Waits for the slot to be free, then for an image. `limit` applies to each wait separately, so a
// limit of 10 ms can block for about 20 ms. After `not_yet` the call can simply be repeated: the
// slot has not moved on and its fence has not been reset.
Renderer::Acquired Renderer::acquire_frame(std::chrono::nanoseconds limit) {
  release_finished_one_offs();
  // `limit` must not be negative: the unsigned timeout would become a huge one.
  const auto timeout = static_cast<std::uint64_t>(limit.count());
  FrameSlot& slot = slots_[slot_];
  // Once signalled, the GPU has finished the slot's last submit, so its command buffer, mesh
  // buffers and `acquired` semaphore can be used again.
  VkResult r = vk::vkWaitForFences(device_, 1, slot.done.address(), VK_TRUE, timeout);
  if (r == VK_TIMEOUT) return Acquired::not_yet;
  if (r != VK_SUCCESS) fail("Failed to get Surface frame", r);
  r = vk::vkAcquireNextImageKHR(device_, swapchain_, timeout, slot.acquired.get(), VK_NULL_HANDLE,
                                &image_index_);
  switch (r) {
    case VK_SUCCESS:
      return Acquired::frame;
    case VK_SUBOPTIMAL_KHR:
      // Drawn and presented all the same; the swapchain is made again after it.
      stale_ = true;
      return Acquired::frame;
    case VK_TIMEOUT:
    // What Vulkan returns in place of a timeout when the limit is zero.
    case VK_NOT_READY:
      return Acquired::not_yet;
    // No image was acquired, so there is nothing to present; the caller has to supply a new
    // swapchain before trying again.
    case VK_ERROR_OUT_OF_DATE_KHR:
      return Acquired::out_of_date;
    default:
      fail("Failed to get Surface frame", r);
  }
}

// Copies the meshes, records the commands, submits them and presents the image. Must follow an
// `acquire_frame` that returned `frame`, once for each such result. Returns true when the
// swapchain should be made again before the next frame; this frame has been submitted even then.
bool Renderer::render_and_present(const ImDrawData& draw_data, float pixels_per_point) {
  FrameSlot& slot = slots_[slot_];
  VkCommandBuffer cmd = slot.commands;
  auto execute_check = [](VkResult r) {
    if (r != VK_SUCCESS) fail("failed to execute", r);
  };

  // Meshes of all lists, one after another, in the slot's buffers.
  const VkDeviceSize vertex_bytes = std::size_t(draw_data.TotalVtxCount) * sizeof(ImDrawVert);
  const VkDeviceSize index_bytes = std::size_t(draw_data.TotalIdxCount) * sizeof(ImDrawIdx);
  // With no vertices the buffers are neither sized nor bound, and the frame is only cleared to
  // white.
  if (vertex_bytes > 0) {
    // Writing over these buffers is possible because `acquire_frame` waited for the slot's fence:
    // no earlier frame reads them any more.
    ensure_size(slot.vertices, vertex_bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    ensure_size(slot.indices, index_bytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
    auto* vertices = static_cast<ImDrawVert*>(slot.vertices.mapped);
    auto* indices = static_cast<ImDrawIdx*>(slot.indices.mapped);
    for (int l = 0; l < draw_data.CmdListsCount; ++l) {
      const ImDrawList* list = draw_data.CmdLists[l];
      std::memcpy(vertices, list->VtxBuffer.Data, list->VtxBuffer.Size * sizeof(ImDrawVert));
      std::memcpy(indices, list->IdxBuffer.Data, list->IdxBuffer.Size * sizeof(ImDrawIdx));
      vertices += list->VtxBuffer.Size;
      indices += list->IdxBuffer.Size;
    }
  }

  // Reset here and not right after the wait in `acquire_frame`. An acquire that ends in `not_yet`
  // or `out_of_date` submits nothing, so a fence reset there would have no submit to signal it,
  // and the next wait on it could not succeed.
  execute_check(vk::vkResetFences(device_, 1, slot.done.address()));
  execute_check(vk::vkResetCommandBuffer(cmd, 0));
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  execute_check(vk::vkBeginCommandBuffer(cmd, &begin));

  VkClearValue clear{};
  clear.color = {{1.0f, 1.0f, 1.0f, 1.0f}};
  VkRenderPassBeginInfo pass{};
  pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  pass.renderPass = render_pass_.get();
  pass.framebuffer = framebuffers_[image_index_].get();
  pass.renderArea = {{0, 0}, extent_};
  pass.clearValueCount = 1;
  pass.pClearValues = &clear;
  vk::vkCmdBeginRenderPass(cmd, &pass, VK_SUBPASS_CONTENTS_INLINE);

  if (vertex_bytes > 0) {
    vk::vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_.get());
    VkDeviceSize offset = 0;
    vk::vkCmdBindVertexBuffers(cmd, 0, 1, slot.vertices.buffer.address(), &offset);
    // ImGui can be built with 16-bit or 32-bit indices; the type follows the size of its index
    // type.
    vk::vkCmdBindIndexBuffer(cmd, slot.indices.buffer.get(), 0,
                             sizeof(ImDrawIdx) == 2 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
    const float width = static_cast<float>(extent_.width);
    const float height = static_cast<float>(extent_.height);
    VkViewport viewport{0.0f, 0.0f, width, height, 0.0f, 1.0f};
    vk::vkCmdSetViewport(cmd, 0, 1, &viewport);
    // Points to clip space: x_clip = (x - origin) * ppp * 2 / width - 1.
    const float scale[2] = {2.0f * pixels_per_point / width, 2.0f * pixels_per_point / height};
    // With a width of 800 pixels, 2 pixels per point and an origin at x = 100, the scale is 2 * 2
    // / 800 = 0.005 and the offset -1 - 100 * 0.005 = -1.5. A vertex at x = 300 lands at 1.5 - 1.5
    // = 0, the middle of the window. The y axis needs no flip, as it points down in both ImGui and
    // Vulkan clip space.
    const float transform[4] = {scale[0], scale[1], -1.0f - draw_data.DisplayPos.x * scale[0],
                                -1.0f - draw_data.DisplayPos.y * scale[1]};
    vk::vkCmdPushConstants(cmd, pipeline_layout_.get(), VK_SHADER_STAGE_VERTEX_BIT, 0,
                           sizeof transform, transform);

    // The set bound last, so that consecutive draws with the same texture do not bind it again.
    // Null at the start, which makes the first draw bind its set.
    VkDescriptorSet bound = VK_NULL_HANDLE;
    // Where the current list's meshes start in the shared buffers. Offsets in a draw command count
    // from the start of its own list, so these are added to them.
    std::uint32_t vertex_base = 0;
    std::uint32_t index_base = 0;
    for (int l = 0; l < draw_data.CmdListsCount; ++l) {
      const ImDrawList* list = draw_data.CmdLists[l];
      for (const ImDrawCmd& draw : list->CmdBuffer) {
        // User callbacks are not run; such a command is passed over.
        if (draw.UserCallback != nullptr) continue;
        auto texture = textures_.find(from_texture_id(draw.TextureId).id);
        // A command whose texture is not in `textures_` is left out, and the rest of the frame is
        // still drawn.
        if (texture == textures_.end()) continue;
        const std::optional<PixelRect> clip =
            clip_in_pixels(draw, draw_data.DisplayPos, pixels_per_point, width, height);
        if (!clip) continue;
        VkRect2D scissor{{clip->x, clip->y}, {clip->width, clip->height}};
        vk::vkCmdSetScissor(cmd, 0, 1, &scissor);
        if (texture->second.set != bound) {
          bound = texture->second.set;
          vk::vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout_.get(),
                                      0, 1, &bound, 0, nullptr);
        }
        // If the first list has 100 vertices and 150 indices, a command of the second list with an
        // index offset of 6 and a vertex offset of 0 starts at index 156, and 100 is added to each
        // index it reads. As the GPU does that addition, 16-bit indices still reach vertices
        // beyond 65535.
        vk::vkCmdDrawIndexed(cmd, draw.ElemCount, 1, index_base + draw.IdxOffset,
                             static_cast<std::int32_t>(vertex_base + draw.VtxOffset), 0);
      }
      // Advanced after the whole list, by its full sizes, even where commands were skipped: the
      // copy above placed every list in full.
      vertex_base += static_cast<std::uint32_t>(list->VtxBuffer.Size);
      index_base += static_cast<std::uint32_t>(list->IdxBuffer.Size);
    }
  }

  vk::vkCmdEndRenderPass(cmd);
  execute_check(vk::vkEndCommandBuffer(cmd));

  // Only colour output waits for the image; vertex work may start earlier. The stage matches the
  // render pass's external dependency, and the two must be changed together.
  const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.waitSemaphoreCount = 1;
  submit.pWaitSemaphores = slot.acquired.address();
  submit.pWaitDstStageMask = &wait_stage;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  submit.signalSemaphoreCount = 1;
  submit.pSignalSemaphores = rendered_[image_index_].address();
  // Signals two things when the commands are done: `rendered_` of this image, for the present
  // below, and the slot's fence, for the `acquire_frame` that comes round to this slot again.
  execute_check(vk::vkQueueSubmit(queue_, 1, &submit, slot.done.get()));

  // Releasing the frame presents it. An image that no longer suits the surface (a window
  // minimised or moved to another screen) has the swapchain made again before the next frame.
  VkPresentInfoKHR present{};
  present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
  present.waitSemaphoreCount = 1;
  present.pWaitSemaphores = rendered_[image_index_].address();
  present.swapchainCount = 1;
  present.pSwapchains = &swapchain_;
  present.pImageIndices = &image_index_;
  const VkResult presented = vk::vkQueuePresentKHR(queue_, &present);
  // Moves on before the result is looked at, as the slot is in use from the submit onwards,
  // whether or not the present succeeds. With two slots the order would be 0, 1, 0.
  slot_ = (slot_ + 1) % slots_.size();
  switch (presented) {
    case VK_SUCCESS:
      break;
    case VK_SUBOPTIMAL_KHR:
    case VK_ERROR_OUT_OF_DATE_KHR:
      stale_ = true;
      break;
    default:
      fail("Failed to present Surface frame", presented);
  }
  // Joins what the acquire and the present found, and clears the flag so that the next frame, on a
  // new swapchain, starts afresh.
  const bool stale = stale_;
  stale_ = false;
  return stale;
}

}  // namespace velmora::gui

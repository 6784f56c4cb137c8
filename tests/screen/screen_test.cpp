// The updater screen built with ImGui alone (no window, no GPU): each frame's draw lists are read
// back as shapes, images and texts and checked against the layout each state needs.

#include "screen/screen.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/application.h"
#include "desktop/font.h"
#include "screen/panel.h"

namespace velmora::gui {
namespace {

using namespace core;

constexpr TextureHandle kLogo{7};

struct Rect {
  float x0 = std::numeric_limits<float>::max();
  float y0 = std::numeric_limits<float>::max();
  float x1 = std::numeric_limits<float>::lowest();
  float y1 = std::numeric_limits<float>::lowest();
  bool empty() const { return x0 > x1; }
  void add(ImVec2 p) {
    x0 = std::min(x0, p.x);
    y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x);
    y1 = std::max(y1, p.y);
  }
  float centre_x() const { return (x0 + x1) / 2; }
};

// One line of text as drawn: its font (index in the atlas), its glyphs without spaces and the
// bounding box of their quads.
struct Text {
  int font;
  std::string glyphs;
  Rect box;
};

// What a frame drew, read back from its draw lists.
struct Frame {
  std::vector<Text> texts;
  // Solid (untextured) triangles, by colour, clipped to their clip rectangles.
  std::map<ImU32, Rect> solid;
  Rect logo;
  int logo_draws = 0;

  const Text* find(const std::string& glyphs) const {
    for (const Text& t : texts) {
      if (t.glyphs == glyphs) return &t;
    }
    return nullptr;
  }
  Rect solid_of(ImU32 colour) const {
    auto it = solid.find(colour);
    return it == solid.end() ? Rect{} : it->second;
  }
  // Whether solid triangles of `colour` cover some of the band y0..y1.
  bool solid_in_band(ImU32 colour, float y0, float y1) const {
    return band_hits.count(colour) &&
           std::any_of(band_hits.at(colour).begin(), band_hits.at(colour).end(),
                       [&](const Rect& r) { return r.y1 > y0 && r.y0 < y1; });
  }
  std::map<ImU32, std::vector<Rect>> band_hits;
  std::vector<ImDrawVert> vertices;  // all but the logo's

  // Whether something in grey `grey` (any alpha but 0) has a corner near (x, y).
  bool grey_vertex_near(int grey, float x, float y) const {
    return std::any_of(vertices.begin(), vertices.end(), [&](const ImDrawVert& v) {
      const ImU32 rgb = v.col & 0x00FFFFFFu;
      return rgb == (IM_COL32(grey, grey, grey, 0)) && (v.col >> IM_COL32_A_SHIFT) != 0 &&
             std::abs(v.pos.x - x) <= 1.5f && std::abs(v.pos.y - y) <= 1.5f;
    });
  }
};

constexpr ImU32 kWhite = IM_COL32(255, 255, 255, 255);
constexpr ImU32 kBar = IM_COL32(0, 169, 254, 255);

class ScreenTest : public testing::Test {
 protected:
  void SetUp() override {
    context_ = ImGui::CreateContext();
    gui::configure_context(1.0f);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(320, 400);
    io.DeltaTime = 1.0f / 60.0f;
    build_atlas();
    app_->set_icon_texture(kLogo);
  }

  // Builds the font atlas as the renderer would before a frame.
  void build_atlas() {
    ImGuiIO& io = ImGui::GetIO();
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    io.Fonts->SetTexID(to_texture_id(TextureHandle{1}));
    // Glyphs are recognised by the texture coordinates of their quads.
    glyphs_.clear();
    for (int f = 0; f < io.Fonts->Fonts.Size; ++f) {
      for (const ImFontGlyph& g : io.Fonts->Fonts[f]->Glyphs) {
        if (g.Visible) glyphs_[{g.U0, g.V0}] = {f, static_cast<char>(g.Codepoint)};
      }
    }
    white_uv_ = io.Fonts->TexUvWhitePixel;
  }
  void TearDown() override { ImGui::DestroyContext(context_); }

  ImU32 checkmark() const { return ImGui::GetColorU32(ImGuiCol_CheckMark); }

  Frame frame() {
    ImGui::NewFrame();
    gui::show_central_panel(*app_);
    ImGui::Render();
    return read(ImGui::GetDrawData());
  }

  Frame read(const ImDrawData* data) const {
    Frame frame;
    for (int l = 0; l < data->CmdListsCount; ++l) {
      const ImDrawList* list = data->CmdLists[l];
      for (const ImDrawCmd& cmd : list->CmdBuffer) {
        if (cmd.UserCallback != nullptr) continue;
        const ImDrawIdx* idx = list->IdxBuffer.Data + cmd.IdxOffset;
        const ImDrawVert* vtx = list->VtxBuffer.Data + cmd.VtxOffset;
        const ImTextureID texture = cmd.TextureId;
        for (unsigned i = 0; i + 2 < cmd.ElemCount; i += 3) {
          const ImDrawVert& a = vtx[idx[i]];
          const ImDrawVert& b = vtx[idx[i + 1]];
          const ImDrawVert& c = vtx[idx[i + 2]];
          if (texture == to_texture_id(kLogo)) {
            for (const ImDrawVert* v : {&a, &b, &c}) frame.logo.add(v->pos);
            ++frame.logo_draws;
            continue;
          }
          const bool solid = a.uv.x == white_uv_.x && a.uv.y == white_uv_.y &&
                             b.uv.x == white_uv_.x && c.uv.x == white_uv_.x;
          for (const ImDrawVert* v : {&a, &b, &c}) frame.vertices.push_back(*v);
          if (solid && a.col == b.col && b.col == c.col) {
            Rect r;
            for (const ImDrawVert* v : {&a, &b, &c}) {
              r.add(ImVec2(std::clamp(v->pos.x, cmd.ClipRect.x, cmd.ClipRect.z),
                           std::clamp(v->pos.y, cmd.ClipRect.y, cmd.ClipRect.w)));
            }
            frame.solid[a.col].add(ImVec2(r.x0, r.y0));
            frame.solid[a.col].add(ImVec2(r.x1, r.y1));
            frame.band_hits[a.col].push_back(r);
            continue;
          }
          // A glyph quad is two triangles; its first vertex carries the glyph's U0, V0.
          if (i % 6 != 0) continue;
          auto glyph = glyphs_.find({a.uv.x, a.uv.y});
          if (glyph == glyphs_.end()) continue;
          const auto [font, ch] = glyph->second;
          const bool same_line = !frame.texts.empty() && frame.texts.back().font == font &&
                                 a.pos.y < frame.texts.back().box.y1 &&
                                 vtx[idx[i + 2]].pos.y > frame.texts.back().box.y0 &&
                                 a.pos.x >= frame.texts.back().box.x0;
          if (!same_line) frame.texts.push_back(Text{font, "", Rect{}});
          frame.texts.back().glyphs += ch;
          frame.texts.back().box.add(a.pos);
          frame.texts.back().box.add(vtx[idx[i + 2]].pos);
        }
      }
    }
    return frame;
  }

  std::shared_ptr<Application> app_ = Application::create(Mode{mode::Default{}});

 private:
  ImGuiContext* context_ = nullptr;
  ImVec2 white_uv_;
  std::map<std::pair<float, float>, std::pair<int, char>> glyphs_;
};

// Layout in points: 8-point margin, the 280-point logo centred in the 304-point column, the
// 14-point blank line, 3 points between items.
constexpr float kLeft = 8, kRight = 312;
constexpr float kHeadingTop = 8 + 280 + 3 + 14 + 3;
constexpr float kRowTop = kHeadingTop + 20 + 3;

TEST_F(ScreenTest, StartingAndReadyShowOnlyTheLogo) {
  for (State state : {State{state::Starting{}}, State{state::Ready{}}}) {
    app_->set_state(state);
    Frame f = frame();
    EXPECT_EQ(f.logo_draws, 2) << "one textured quad";
    EXPECT_FLOAT_EQ(f.logo.x0, 20);
    EXPECT_FLOAT_EQ(f.logo.y0, 8);
    EXPECT_FLOAT_EQ(f.logo.x1, 300);
    EXPECT_FLOAT_EQ(f.logo.y1, 288);
    EXPECT_TRUE(f.texts.empty());
    EXPECT_TRUE(f.solid_of(kBar).empty());
  }
}

TEST_F(ScreenTest, HeadingsAreCentredInTheHeadingFont) {
  struct Case {
    State state;
    const char* glyphs;
  } cases[] = {
      {state::CheckingUpdates{}, "CheckingUpdates..."},
      {state::Downloading{1, 2}, "Downloading..."},
      {state::Installing{}, "Installing..."},
      {state::Launching{}, "Launching..."},
  };
  for (const Case& c : cases) {
    app_->set_state(c.state);
    Frame f = frame();
    const Text* heading = f.find(c.glyphs);
    ASSERT_NE(heading, nullptr) << c.glyphs;
    EXPECT_EQ(heading->font, kHeadingFontIndex) << c.glyphs;
    EXPECT_NEAR(heading->box.centre_x(), 160, 2) << c.glyphs;
    EXPECT_GE(heading->box.y0, kHeadingTop) << c.glyphs;
    EXPECT_LE(heading->box.y1, kHeadingTop + 20) << c.glyphs;
    EXPECT_EQ(f.logo_draws, 2) << c.glyphs;
  }
}

struct ProgressCase {
  std::uint64_t downloaded;
  std::uint64_t total;
  const char* text;
  float fill_right;  // 0: no fill
};

class ProgressRow : public ScreenTest, public testing::WithParamInterface<ProgressCase> {};

TEST_P(ProgressRow, PaintsTrackFillAndPercentage) {
  const ProgressCase& c = GetParam();
  app_->set_state(state::Downloading{c.downloaded, c.total});
  Frame f = frame();

  const Rect track = f.solid_of(kWhite);
  EXPECT_FLOAT_EQ(track.x0, kLeft);
  EXPECT_FLOAT_EQ(track.x1, kRight);
  EXPECT_FLOAT_EQ(track.y0, kRowTop);
  EXPECT_FLOAT_EQ(track.y1, kRowTop + 18);
  // The 0.5-point outline: grey corners at the track's corners.
  EXPECT_TRUE(f.grey_vertex_near(100, kLeft, kRowTop)) << "grey outline";
  EXPECT_TRUE(f.grey_vertex_near(100, kRight, kRowTop + 18)) << "grey outline";

  const Rect fill = f.solid_of(kBar);
  if (c.fill_right == 0) {
    EXPECT_TRUE(fill.empty());
  } else {
    EXPECT_FLOAT_EQ(fill.x0, kLeft);
    EXPECT_FLOAT_EQ(fill.x1, c.fill_right);
    EXPECT_FLOAT_EQ(fill.y0, kRowTop);
    EXPECT_FLOAT_EQ(fill.y1, kRowTop + 18);
  }

  const Text* percent = f.find(c.text);
  ASSERT_NE(percent, nullptr) << c.text;
  EXPECT_EQ(percent->font, kHeadingFontIndex);
  EXPECT_NEAR(percent->box.centre_x(), 160, 2);
  EXPECT_GE(percent->box.y0, kRowTop);
}

INSTANTIATE_TEST_SUITE_P(
    States, ProgressRow,
    testing::Values(ProgressCase{0, 1, "0%", 0}, ProgressCase{50, 100, "50%", 160},
                    ProgressCase{999, 1000, "99%", kLeft + 304 * 0.999f},
                    ProgressCase{100, 100, "100%", kRight},
                    // More than the buffer's size: past the track, cut off at the window edge.
                    ProgressCase{2, 1, "200%", 320}, ProgressCase{3, 1, "255%", 320},
                    // Nothing to divide by: not a number shows 0 and no fill.
                    ProgressCase{0, 0, "0%", 0}, ProgressCase{5, 0, "255%", 320}));

// The 0.5-point outline lies along the inside of the track's edges: at one pixel per point one
// pixel wide at half the colour's alpha, at two pixels per point one pixel wide at full alpha.
TEST_F(ScreenTest, TrackOutlineIsOnePixelWideWithAlphaScaledByItsWidth) {
  struct Case {
    float pixels_per_point;
    float width;  // in points
    ImU32 colour;
  } cases[] = {
      {1.0f, 1.0f, IM_COL32(100, 100, 100, 128)},
      {2.0f, 0.5f, IM_COL32(100, 100, 100, 255)},
  };
  app_->set_state(state::Downloading{0, 1});
  for (const Case& c : cases) {
    ImGui::GetIO().DisplayFramebufferScale = ImVec2(c.pixels_per_point, c.pixels_per_point);
    Frame f = frame();
    ASSERT_TRUE(f.band_hits.contains(c.colour)) << c.pixels_per_point;
    EXPECT_FALSE(f.band_hits.contains(IM_COL32(100, 100, 100, 255)) && c.pixels_per_point == 1)
        << "a full-alpha line at one pixel per point";
    // Top, bottom, left and right: together exactly the ring of width `c.width`.
    float area = 0;
    for (const Rect& r : f.band_hits.at(c.colour)) {
      EXPECT_GE(r.x0, kLeft);
      EXPECT_LE(r.x1, kRight);
      EXPECT_GE(r.y0, kRowTop);
      EXPECT_LE(r.y1, kRowTop + 18);
      EXPECT_TRUE(r.x1 - r.x0 == c.width || r.y1 - r.y0 == c.width)
          << c.pixels_per_point << ": " << r.x0 << "," << r.y0 << " " << r.x1 << "," << r.y1;
      area += (r.x1 - r.x0) * (r.y1 - r.y0) / 2;  // each rectangle is two triangles
    }
    const float inner = (304 - 2 * c.width) * (18 - 2 * c.width);
    EXPECT_FLOAT_EQ(area, 304 * 18 - inner) << c.pixels_per_point;
  }
}

TEST(DownloadPercentage, TruncatesAndLimits) {
  struct Case {
    std::uint64_t downloaded, total;
    int percent;
  } cases[] = {
      {0, 1, 0},
      {59, 100, 58},
      {1, 3, 33},
      {2, 3, 66},
      {999, 1000, 99},
      {1, 1, 100},
      {3, 2, 150},
      {255, 100, 255},
      {256, 100, 255},
      {0, 0, 0},
      {1, 0, 255},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download_percentage(download_fraction(c.downloaded, c.total)), c.percent)
        << c.downloaded << "/" << c.total;
  }
}

TEST_F(ScreenTest, InstallingShowsLeftAlignedCheckboxesFromTheFlags) {
  const char* labels[] = {"WriteArchive", "UpdateDatabase", "DecompressUpdate"};
  for (state::Installing flags :
       {state::Installing{false, false, false}, state::Installing{true, false, true},
        state::Installing{false, true, false}, state::Installing{true, true, true}}) {
    app_->set_state(flags);
    Frame f = frame();
    const bool ticked[] = {flags.write_archive, flags.update_database, flags.decompress_update};
    float previous_top = kRowTop - 1;
    for (int i = 0; i < 3; ++i) {
      const Text* label = f.find(labels[i]);
      ASSERT_NE(label, nullptr) << labels[i];
      EXPECT_EQ(label->font, 0) << labels[i];
      EXPECT_GT(label->box.y0, previous_top) << labels[i] << " comes after the one above";
      previous_top = label->box.y0;
      // The box (18 points) and ImGui's 4-point inner spacing stand left of the label.
      EXPECT_NEAR(label->box.x0, kLeft + 18 + 4, 2) << labels[i];
      EXPECT_EQ(f.solid_in_band(checkmark(), label->box.y0, label->box.y1), ticked[i]) << labels[i];
    }
  }
}

TEST_F(ScreenTest, ClickingACheckboxChangesNothing) {
  app_->set_state(state::Installing{false, false, false});
  Frame before = frame();
  const Text* label = before.find("UpdateDatabase");
  ASSERT_NE(label, nullptr);
  const ImVec2 box(kLeft + 9, (label->box.y0 + label->box.y1) / 2);
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = box;
  frame();
  io.MouseDown[0] = true;
  frame();
  io.MouseDown[0] = false;
  frame();  // the click lands here; a tick may show for this frame only
  Frame after = frame();
  EXPECT_FALSE(after.solid_in_band(checkmark(), label->box.y0, label->box.y1));
  EXPECT_EQ(app_->state(), (State{state::Installing{false, false, false}}));
}

TEST_F(ScreenTest, AStateChangeShowsWholeOrNotAtAll) {
  // A writer flips between download states and an installation state while frames are drawn;
  // each frame must show one consistent state: the percentage matches the fill.
  app_->set_state(state::Downloading{0, 100});
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (std::uint64_t k = 0; !stop.load(); k = (k + 7) % 101) {
      app_->set_state(state::Downloading{k, 100});
      app_->set_state(state::Installing{true, k % 2 == 0, false});
    }
  });
  struct StopWriter {
    std::atomic<bool>& stop;
    ~StopWriter() { stop = true; }
  } stop_writer{stop};
  for (int i = 0; i < 300; ++i) {
    Frame f = frame();
    const bool downloading = f.find("Downloading...") != nullptr;
    const bool installing = f.find("Installing...") != nullptr;
    ASSERT_NE(downloading, installing);
    if (installing) {
      ASSERT_TRUE(f.solid_of(kBar).empty());
      ASSERT_EQ(f.find("0%"), nullptr);
      continue;
    }
    ASSERT_EQ(f.find("WriteArchive"), nullptr);
    const Rect fill = f.solid_of(kBar);
    // The fill tells which Downloading{k, 100} was drawn; the text must belong to the same k
    // (shown with the screen's own truncation: 59 of 100 reads 58% in single precision).
    const auto k =
        static_cast<std::uint64_t>(std::lround(fill.empty() ? 0 : (fill.x1 - kLeft) / 3.04f));
    const std::string text = std::to_string(download_percentage(download_fraction(k, 100))) + "%";
    ASSERT_NE(f.find(text), nullptr) << "fill for " << k << " of 100 without " << text;
  }
}

TEST_F(ScreenTest, UsesTheSystemUiFontForBodyAndHeading) {
  const std::string path = desktop::ui_font_file();
  ASSERT_FALSE(path.empty()) << "no proportional UI font found (scripts/setup installs one)";
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
  const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  ASSERT_EQ(atlas->Fonts.Size, 2);
  EXPECT_FLOAT_EQ(atlas->Fonts[0]->FontSize, 14);
  EXPECT_FLOAT_EQ(atlas->Fonts[kHeadingFontIndex]->FontSize, 20);
  EXPECT_NE(std::string(atlas->Fonts[0]->GetDebugName()).find("UI"), std::string::npos)
      << "the built-in font was used: " << atlas->Fonts[0]->GetDebugName();
}

TEST_F(ScreenTest, LaysOutInPointsAtAnyPixelsPerPoint) {
  // At 2 pixels per point the glyphs are rasterised twice as large and drawn at the same size.
  app_->set_state(state::Installing{true, false, false});
  const Frame at_one = frame();
  gui::load_fonts(2.0f);
  build_atlas();
  EXPECT_FLOAT_EQ(ImGui::GetIO().Fonts->Fonts[0]->FontSize, 28);
  const Frame at_two = frame();
  for (const char* text : {"Installing...", "WriteArchive", "DecompressUpdate"}) {
    const Text* a = at_one.find(text);
    const Text* b = at_two.find(text);
    ASSERT_TRUE(a != nullptr && b != nullptr) << text;
    EXPECT_NEAR(a->box.x0, b->box.x0, 1.5) << text;
    EXPECT_NEAR(a->box.y0, b->box.y0, 1.5) << text;
    EXPECT_NEAR(a->box.x1, b->box.x1, 1.5) << text;
  }
  EXPECT_FLOAT_EQ(at_two.logo.x1 - at_two.logo.x0, 280);
}

TEST_F(ScreenTest, MissingLogoTextureIsFatal) {
  auto bare = Application::create(Mode{mode::Default{}});
  EXPECT_EXIT(
      {
        ImGui::NewFrame();
        gui::show_central_panel(*bare);
      },
      testing::ExitedWithCode(101), "logo");
}

}  // namespace
}  // namespace velmora::gui

#version 450
// ImGui vertices in points; colours are sRGB-encoded with straight alpha.

layout(location = 0) in vec2 in_position;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec4 in_colour;

layout(push_constant) uniform Transform {
  vec2 scale;
  vec2 translate;
} transform;

layout(location = 0) out vec4 colour;  // linear light, premultiplied alpha
layout(location = 1) out vec2 uv;

vec3 linear_from_srgb(vec3 srgb) {
  bvec3 low = lessThanEqual(srgb, vec3(0.04045));
  return mix(pow((srgb + 0.055) / 1.055, vec3(2.4)), srgb / 12.92, low);
}

void main() {
  colour = vec4(linear_from_srgb(in_colour.rgb) * in_colour.a, in_colour.a);
  uv = in_uv;
  gl_Position = vec4(in_position * transform.scale + transform.translate, 0.0, 1.0);
}

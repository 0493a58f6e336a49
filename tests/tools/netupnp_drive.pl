#!/usr/bin/perl
# Drives a renderer with Net::UPnP from its bare description URL (no SSDP):
# a control point that neither escapes nor orders its arguments. Each step
# prints "ACTION STATUS name=value ..." with the outputs in name order.
#
# usage: netupnp_drive.pl DESCRIPTION_URL STEP...
#   a STEP is SERVICE:ACTION[:name=value[,name=value...]], SERVICE avt|rcs|cm
use strict;
use warnings;
use Net::UPnP::Device;
use Net::UPnP::HTTP;

my %types = (
    avt => 'urn:schemas-upnp-org:service:AVTransport:1',
    rcs => 'urn:schemas-upnp-org:service:RenderingControl:1',
    cm  => 'urn:schemas-upnp-org:service:ConnectionManager:1',
);

my ($url, @steps) = @ARGV;
$url =~ m{http://([0-9a-z.-]+)(?::(\d+))?(/.*)}i or die "bad url $url\n";
my ($addr, $port, $path) = ($1, $2 || 80, $3);
my $res = Net::UPnP::HTTP->new()->post($addr, $port, 'GET', $path, '', '');
die "no description\n" unless $res;
my $dev = Net::UPnP::Device->new();
$dev->setssdp("HTTP/1.1 200 OK\r\nLOCATION: $url\r\n\r\n");
$dev->setdescription($res->getcontent());

$| = 1;
for my $step (@steps) {
    my ($svc, $action, $args) = split /:/, $step, 3;
    my %arg;
    for my $kv (split /,/, $args // '') {
        my ($k, $v) = split /=/, $kv, 2;
        $v =~ s/%2C/,/g;
        $v =~ s/%3A/:/g;
        $arg{$k} = $v;
    }
    my $service = $dev->getservicebyname($types{$svc});
    unless ($service) {
        print "$action no-service\n";
        next;
    }
    my $r = $service->postaction($action, \%arg);
    my $out = $r->getargumentlist();
    my @pairs = map { "$_=" . ($out->{$_} // '') } sort keys %{ $out || {} };
    print join(' ', $action, $r->getstatuscode(), @pairs), "\n";
}
